// Which application is in front: a live lookup (`frontmost_app`) and a cached identifier
// (`current_identifier`) that a workspace activation observer, registered on the main thread, keeps
// current. When the observer cannot be installed at once, the thread "kiv-foreground-app" retries the
// installation and otherwise polls the frontmost application every second. The cache is read on the
// event-tap thread (silent mode) and must never make a platform call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/apps.hpp"

namespace kiv::foreground_app::macos {

struct RunningApp {
    std::string identifier;  // bundle identifier, or "pid-<pid>" when it has none
    std::string name;        // localized name, "Unknown App" when it has none
    std::int32_t pid = 0;
    friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

// The bundle identifier when it is not empty, else "pid-" and the pid.
std::string identifier_from_running_app(const platform::apps::RunningApplication& app);

// The application with that pid, looked up on the calling thread.
std::optional<RunningApp> running_app(std::int32_t pid);

// The pid of the workspace's frontmost application, when there is one and it is above 0. Main-thread work.
std::optional<std::int32_t> workspace_frontmost_pid();

// Live lookup: the Accessibility focused application, else the workspace's frontmost application (asked
// on the main thread; nothing when the main run loop is not running).
std::optional<RunningApp> frontmost_app();

// The identifier of the runtime's parent process (the desktop shell); cached after the first success.
std::optional<std::string> host_identifier();

// How the tracker retries the observer installation before it falls back to polling.
struct TrackerTiming {
    int observer_attempts = 100;
    std::chrono::milliseconds retry_pause{5};
    std::chrono::milliseconds poll_interval{1000};
};

// The cache and its observer. One process-wide instance serves the free functions below; tests make
// their own.
class Tracker : public std::enable_shared_from_this<Tracker> {
public:
    using Timing = TrackerTiming;

    static std::shared_ptr<Tracker> create(Timing timing = TrackerTiming{});

    // Once per tracker: the first lookup, the observer, and when that fails the retry/poll thread.
    void init();

    std::optional<std::string> current_identifier() const;
    void set_frontmost_identifier(std::string identifier);

    // Installs the activation observer on the main thread (once) and caches the frontmost application.
    // False when the main run loop is not running or the workspace has no notification centre.
    bool register_workspace_observer_on_main();

    // The observer's work for one activation notification (main thread).
    void on_did_activate_application(const platform::apps::ActivationNotification* note);

private:
    explicit Tracker(Timing timing) : timing_(timing) {}
    static void retry_then_poll(const std::weak_ptr<Tracker>& weak);

    Timing timing_;
    std::once_flag init_once_;
    mutable std::shared_mutex frontmost_mu_;
    std::optional<std::string> frontmost_;
    // Set once, on the main thread; never removed.
    std::mutex observer_mu_;
    std::optional<platform::apps::ObserverId> observer_;
};

// The process-wide tracker.
Tracker& tracker();

// Starts the process-wide tracker; later calls do nothing.
void init();
// Copy of the cached frontmost identifier; no platform call.
std::optional<std::string> current_identifier();
void set_frontmost_identifier(std::string identifier);
bool register_workspace_observer_on_main();

}  // namespace kiv::foreground_app::macos
