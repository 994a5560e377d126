#include "platform/sim/apps.hpp"
#include "platform/sim/operations.hpp"

#include <algorithm>

#include <unistd.h>

#include "macos_main.hpp"
#include "platform/sim/world.hpp"
#include "support/text.hpp"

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

    const Pid parent = static_cast<Pid>(::getppid());
    if (parent > 0 && parent != 301 && parent != 4242) {
        SimApp shell;
        shell.pid = parent;
        shell.bundle_id = kShellBundleId;
        shell.name = kShellName;
        s.apps.push_back(std::move(shell));
    }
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
    auto notify = [this, note = apps::ActivationNotification{activated}] {
        observers_.invoke([](const std::monostate&) { return true; },
                          [&](const apps::ActivationObserver& fn) {
                              fn(note);
                              return true;
                          });
    };
    if (macos_main::run_async(notify))
        macos_main::run_sync([] {});  // the job queue runs in order: the observers have run
    else
        notify();
    return {};
}

Result<Pid> AppsModel::add_app(NewApp wanted) {
    Pid pid = 0;
    {
        auto s = state_.lock();
        auto taken = [&](Pid p) {
            return std::any_of(s->apps.begin(), s->apps.end(), [&](const SimApp& a) { return a.pid == p; });
        };
        if (wanted.pid) {
            if (*wanted.pid <= 0) return failf("pid must be above 0, not {}", *wanted.pid);
            if (taken(*wanted.pid)) return failf("an application with pid {} is already running", *wanted.pid);
            pid = *wanted.pid;
        } else {
            for (pid = 5001; taken(pid); ++pid) {
            }
        }
        SimApp app;
        app.pid = pid;
        app.bundle_id = std::move(wanted.bundle_id);
        app.name = std::move(wanted.name);
        if (wanted.focused_role) app.focused_element = SimElement{*wanted.focused_role, std::nullopt, ""};
        s->apps.push_back(std::move(app));
    }
    if (wanted.activate) KIV_TRY_VOID(activate(pid));
    return pid;
}

std::optional<SimApp> AppsModel::find(std::optional<Pid> pid, const std::optional<std::string>& bundle_id) const {
    auto s = state_.lock();
    for (const auto& app : s->apps) {
        if (pid ? app.pid == *pid : bundle_id ? app.bundle_id == bundle_id : app.pid == s->frontmost) return app;
    }
    return std::nullopt;
}

void AppsModel::clear_received(Pid pid) {
    auto s = state_.lock();
    for (auto& app : s->apps)
        if (app.pid == pid) {
            app.received_keys.clear();
            app.received_text.clear();
        }
}

std::vector<SimApp> AppsModel::snapshot() const { return state_.lock()->apps; }

std::optional<Pid> AppsModel::frontmost_pid() const {
    auto s = state_.lock();
    if (s->frontmost == 0) return std::nullopt;
    return s->frontmost;
}

namespace {

// What a key-down types into a text field.
void type_into(std::string& text, const keyboard::KeyEvent& event) {
    using namespace keyboard;
    if (event.type != EventType::KeyDown || (event.flags & (kFlagMaskCommand | kFlagMaskControl))) return;
    for (char16_t c : event.unicode) {
        if (c == u'\b') {
            // Drop the last UTF-8 character.
            while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
            if (!text.empty()) text.pop_back();
            return;
        }
    }
    std::u16string kept;
    for (char16_t c : event.unicode) {
        if (c == u'\r') c = u'\n';
        if ((c < 0x20 && c != u'\n' && c != u'\t') || c == 0x7F) continue;
        kept.push_back(c);
    }
    text += utf16_to_utf8(kept);
}

}  // namespace

void AppsModel::deliver_key(const keyboard::KeyEvent& event) {
    auto s = state_.lock();
    for (auto& app : s->apps)
        if (app.pid == s->frontmost) {
            app.received_keys.push_back(event);
            type_into(app.received_text, event);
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

// ---- Control operations ------------------------------------------------------------------------------

namespace kiv::platform::sim {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

const json* member(const json& req, const char* name) {
    auto it = req.find(name);
    if (it == req.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<std::optional<std::string>> opt_string(const json& req, std::string_view op, const char* name) {
    const json* v = member(req, name);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return failf("{}: member \"{}\" must be a string", op, name);
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> opt_bool(const json& req, std::string_view op, const char* name) {
    const json* v = member(req, name);
    if (!v) return std::optional<bool>{};
    if (!v->is_boolean()) return failf("{}: member \"{}\" must be a boolean", op, name);
    return std::optional<bool>(v->get<bool>());
}

Result<std::optional<Pid>> opt_pid(const json& req, std::string_view op) {
    const json* v = member(req, "pid");
    if (!v) return std::optional<Pid>{};
    if (!v->is_number_integer() || v->get<std::int64_t>() < 1 || v->get<std::int64_t>() > INT32_MAX)
        return failf("{}: member \"pid\" must be a whole number from 1 to {}", op, INT32_MAX);
    return std::optional<Pid>(static_cast<Pid>(v->get<std::int64_t>()));
}

ojson summary(const std::optional<RunningApplication>& app) {
    if (!app) return nullptr;
    return {{"pid", app->pid},
            {"bundleId", opt_text(app->bundle_identifier)},
            {"name", opt_text(app->localized_name)}};
}

Result<ojson> op_add_app(const json& req) {
    constexpr std::string_view op = "add_app";
    NewApp app;
    KIV_TRY(app.pid, opt_pid(req, op));
    KIV_TRY(app.bundle_id, opt_string(req, op, "bundleId"));
    KIV_TRY(app.name, opt_string(req, op, "name"));
    KIV_TRY(app.focused_role, opt_string(req, op, "focusedRole"));
    KIV_TRY(auto activate, opt_bool(req, op, "activate"));
    app.activate = activate.value_or(false);
    KIV_TRY(Pid pid, world().apps().add_app(std::move(app)));
    return ojson{{"pid", pid}};
}

Result<ojson> op_activate_app(const json& req) {
    constexpr std::string_view op = "activate_app";
    KIV_TRY(auto pid, opt_pid(req, op));
    KIV_TRY(auto bundle_id, opt_string(req, op, "bundleId"));
    if (pid) {
        KIV_TRY_VOID(world().apps().activate(*pid));
    } else if (bundle_id) {
        KIV_TRY_VOID(world().apps().focus_app(*bundle_id));
    } else {
        return failf("{}: missing member \"pid\" or \"bundleId\"", op);
    }
    return ojson{{"frontmost", summary(world().apps().frontmost_application())}};
}

std::string_view event_type_name(keyboard::EventType t) {
    switch (t) {
        case keyboard::EventType::KeyDown: return "keyDown";
        case keyboard::EventType::KeyUp: return "keyUp";
        case keyboard::EventType::FlagsChanged: return "flagsChanged";
        default: return "other";
    }
}

Result<ojson> op_received_keys(const json& req) {
    constexpr std::string_view op = "received_keys";
    KIV_TRY(auto pid, opt_pid(req, op));
    KIV_TRY(auto bundle_id, opt_string(req, op, "bundleId"));
    KIV_TRY(auto clear, opt_bool(req, op, "clear"));
    auto app = world().apps().find(pid, bundle_id);
    if (!app) return failf("{}: no such running application", op);
    auto keys = ojson::array();
    for (const auto& k : app->received_keys)
        keys.push_back({{"type", event_type_name(k.type)},
                        {"keyCode", k.keycode},
                        {"flags", k.flags},
                        {"autorepeat", k.autorepeat},
                        {"userData", k.source_user_data},
                        {"text", utf16_to_utf8(k.unicode)}});
    if (clear.value_or(false)) world().apps().clear_received(app->pid);
    return ojson{{"pid", app->pid}, {"keys", std::move(keys)}, {"text", app->received_text}};
}

constexpr Operation kAppsOperations[] = {
    {"add_app", op_add_app},
    {"activate_app", op_activate_app},
    {"received_keys", op_received_keys},
};

}  // namespace

std::span<const Operation> apps_operations() { return kAppsOperations; }

}  // namespace kiv::platform::sim
