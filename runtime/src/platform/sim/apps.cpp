#include "platform/sim/apps.hpp"
#include "platform/sim/operations.hpp"

#include <algorithm>

#include "platform/sim/world.hpp"

namespace kiv::platform::sim {

using apps::Pid;
using apps::RunningApplication;

namespace {

RunningApplication describe(const SimApp& app) { return {app.pid, app.bundle_id, app.name}; }

nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json app_json(const SimApp& app) {
    return {{"pid", app.pid}, {"bundleId", opt_text(app.bundle_id)}, {"name", opt_text(app.name)}};
}

}  // namespace

AppsModel::AppsModel() : state_(default_state()) {}

AppsModel::State AppsModel::default_state() {
    State s;
    SimApp finder;
    finder.pid = 301;
    finder.bundle_id = "com.apple.finder";
    finder.name = "Finder";
    s.apps.push_back(std::move(finder));

    SimApp editor;
    editor.pid = 4242;
    editor.bundle_id = "com.apple.TextEdit";
    editor.name = "TextEdit";
    editor.focused_element = SimElement{"AXTextArea", std::nullopt, ""};
    s.apps.push_back(std::move(editor));
    s.frontmost = 4242;
    return s;
}

void AppsModel::reset() {
    observers_.clear();
    *state_.lock() = default_state();
}

Status AppsModel::focus_app(std::string_view bundle_id) {
    std::optional<Pid> pid;
    {
        auto s = state_.lock();
        for (const auto& app : s->apps)
            if (app.bundle_id && *app.bundle_id == bundle_id) {
                pid = app.pid;
                break;
            }
    }
    if (!pid) return failf("no running application with bundle id \"{}\"", bundle_id);
    return activate(*pid);
}

Status AppsModel::activate(Pid pid) {
    std::optional<RunningApplication> activated;
    {
        auto s = state_.lock();
        auto it = std::find_if(s->apps.begin(), s->apps.end(), [&](const SimApp& a) { return a.pid == pid; });
        if (it == s->apps.end()) return failf("no running application with pid {}", pid);
        if (s->frontmost == pid) return {};
        s->frontmost = pid;
        activated = describe(*it);
    }
    const apps::ActivationNotification note{activated};
    observers_.invoke([](const std::monostate&) { return true; },
                      [&](const apps::ActivationObserver& fn) {
                          fn(note);
                          return true;
                      });
    return {};
}

std::vector<SimApp> AppsModel::snapshot() const { return state_.lock()->apps; }

std::optional<Pid> AppsModel::frontmost_pid() const {
    auto s = state_.lock();
    if (s->frontmost == 0) return std::nullopt;
    return s->frontmost;
}

void AppsModel::deliver_key(const keyboard::KeyEvent& event) {
    auto s = state_.lock();
    for (auto& app : s->apps)
        if (app.pid == s->frontmost) {
            app.received_keys.push_back(event);
            return;
        }
}

nlohmann::ordered_json AppsModel::to_json() const {
    auto s = state_.lock();
    auto list = nlohmann::ordered_json::array();
    nlohmann::ordered_json front = nullptr;
    for (const auto& app : s->apps) {
        auto j = app_json(app);
        if (app.focused_element) {
            j["focusedElement"] = {{"role", app.focused_element->role},
                                   {"subrole", opt_text(app.focused_element->subrole)},
                                   {"value", app.focused_element->value}};
        } else {
            j["focusedElement"] = nullptr;
        }
        j["receivedKeys"] = app.received_keys.size();
        if (app.pid == s->frontmost) front = app_json(app);
        list.push_back(std::move(j));
    }
    return {{"apps", std::move(list)}, {"frontmost", std::move(front)}};
}

std::optional<RunningApplication> AppsModel::frontmost_application() const {
    auto s = state_.lock();
    for (const auto& app : s->apps)
        if (app.pid == s->frontmost) return describe(app);
    return std::nullopt;
}

std::optional<RunningApplication> AppsModel::running_application(Pid pid) const {
    auto s = state_.lock();
    for (const auto& app : s->apps)
        if (app.pid == pid) return describe(app);
    return std::nullopt;
}

std::vector<RunningApplication> AppsModel::running_applications() const {
    auto s = state_.lock();
    std::vector<RunningApplication> out;
    for (const auto& app : s->apps) out.push_back(describe(app));
    return out;
}

std::optional<apps::ObserverId> AppsModel::add_activation_observer(apps::ActivationObserver observer) {
    if (!observer) return std::nullopt;
    return observers_.add({}, std::move(observer));
}

void AppsModel::remove_activation_observer(apps::ObserverId id) { observers_.remove(id); }

}  // namespace kiv::platform::sim

namespace kiv::platform::apps {

using sim::world;

std::optional<RunningApplication> frontmost_application() { return world().apps().frontmost_application(); }
std::optional<RunningApplication> running_application(Pid pid) { return world().apps().running_application(pid); }
std::vector<RunningApplication> running_applications() { return world().apps().running_applications(); }
std::optional<ObserverId> add_activation_observer(ActivationObserver observer) {
    return world().apps().add_activation_observer(std::move(observer));
}
void remove_activation_observer(ObserverId id) { world().apps().remove_activation_observer(id); }

}  // namespace kiv::platform::apps

namespace kiv::platform::sim {

std::span<const Operation> apps_operations() { return {}; }

}  // namespace kiv::platform::sim
