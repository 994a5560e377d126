#include "foreground_app/macos.hpp"

#include <thread>

#include <unistd.h>

#include "ax.hpp"
#include "macos_main.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace kiv::foreground_app::macos {

namespace apps = platform::apps;

std::string identifier_from_running_app(const apps::RunningApplication& app) {
    if (app.bundle_identifier && !app.bundle_identifier->empty()) return *app.bundle_identifier;
    return "pid-" + std::to_string(app.pid);
}

std::optional<RunningApp> running_app(std::int32_t pid) {
    auto app = apps::running_application(pid);
    if (!app) return std::nullopt;
    return RunningApp{identifier_from_running_app(*app), app->localized_name.value_or("Unknown App"), pid};
}

std::optional<std::int32_t> workspace_frontmost_pid() {
    auto app = apps::frontmost_application();
    if (!app || app->pid <= 0) return std::nullopt;
    return app->pid;
}

std::optional<RunningApp> frontmost_app() {
    if (auto pid = ax::focused_application_pid()) return running_app(*pid);
    std::optional<std::int32_t> pid;
    if (is_main_thread()) {
        pid = workspace_frontmost_pid();
    } else if (auto answer = macos_main::run_sync([] { return workspace_frontmost_pid(); })) {
        pid = *answer;
    }
    if (!pid) return std::nullopt;
    return running_app(*pid);
}

std::optional<std::string> host_identifier() {
    static std::mutex mu;
    static std::optional<std::string> host;
    {
        std::lock_guard lock(mu);
        if (host) return host;
    }
    auto app = running_app(static_cast<std::int32_t>(::getppid()));
    if (!app) return std::nullopt;
    std::lock_guard lock(mu);
    if (!host) host = std::move(app->identifier);  // the first stored value stays
    return host;
}

// ---- Tracker -----------------------------------------------------------------------------------------

std::shared_ptr<Tracker> Tracker::create(Timing timing) { return std::shared_ptr<Tracker>(new Tracker(timing)); }

std::optional<std::string> Tracker::current_identifier() const {
    std::shared_lock lock(frontmost_mu_);
    return frontmost_;
}

void Tracker::set_frontmost_identifier(std::string identifier) {
    std::unique_lock lock(frontmost_mu_);
    frontmost_ = std::move(identifier);
}

bool Tracker::register_workspace_observer_on_main() {
    std::weak_ptr<Tracker> weak = weak_from_this();
    auto installed = macos_main::run_sync([this, weak]() -> bool {
        {
            std::lock_guard lock(observer_mu_);
            if (!observer_) {
                observer_ = apps::add_activation_observer([weak](const apps::ActivationNotification& note) {
                    if (auto self = weak.lock()) self->on_did_activate_application(&note);
                });
                if (!observer_) return false;  // no notification centre
            }
        }
        if (auto front = apps::frontmost_application()) set_frontmost_identifier(identifier_from_running_app(*front));
        return true;
    });
    return installed.value_or(false);
}

void Tracker::on_did_activate_application(const apps::ActivationNotification* note) {
    if (note && note->application) {
        set_frontmost_identifier(identifier_from_running_app(*note->application));
        return;
    }
    if (auto front = apps::frontmost_application()) set_frontmost_identifier(identifier_from_running_app(*front));
}

void Tracker::init() {
    std::call_once(init_once_, [this] {
        if (auto app = frontmost_app()) set_frontmost_identifier(app->identifier);
        if (register_workspace_observer_on_main()) return;
        std::weak_ptr<Tracker> weak = weak_from_this();
        // A failure to start the thread leaves the cache with the first lookup.
        auto thread = spawn_named_thread("kiv-foreground-app", [weak] { retry_then_poll(weak); });
        if (thread) thread->detach();
    });
}

void Tracker::retry_then_poll(const std::weak_ptr<Tracker>& weak) {
    // The tracker is held only for one step, so a tracker that is dropped ends the thread.
    Timing timing;
    for (int i = 0;; ++i) {
        auto self = weak.lock();
        if (!self) return;
        timing = self->timing_;
        if (i >= timing.observer_attempts) break;
        if (self->register_workspace_observer_on_main()) return;
        self.reset();
        std::this_thread::sleep_for(timing.retry_pause);
    }
    log_area("foreground-app", "NSWorkspace observer unavailable; falling back to 1s poll");
    for (;;) {
        std::this_thread::sleep_for(timing.poll_interval);
        auto self = weak.lock();
        if (!self) return;
        if (auto app = frontmost_app()) self->set_frontmost_identifier(app->identifier);
    }
}

// ---- The process-wide tracker ------------------------------------------------------------------------

Tracker& tracker() {
    // Never destroyed: the observer and the poll thread may use it until the process ends.
    static std::shared_ptr<Tracker>* instance = new std::shared_ptr<Tracker>(Tracker::create());
    return **instance;
}

void init() { tracker().init(); }
std::optional<std::string> current_identifier() { return tracker().current_identifier(); }
void set_frontmost_identifier(std::string identifier) { tracker().set_frontmost_identifier(std::move(identifier)); }
bool register_workspace_observer_on_main() { return tracker().register_workspace_observer_on_main(); }

}  // namespace kiv::foreground_app::macos
