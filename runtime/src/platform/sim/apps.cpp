/*
 * Simulates the running applications: which one is frontmost, the keys each has received, and how
 * an editor reacts to typing, paste and copy. A key event is recorded for the frontmost
 * application and turned into a reaction under the state lock; the reaction is carried out after
 * the lock is released, typing at once and paste or copy through the background queue. The text
 * being edited lives in the Accessibility model under the same pid, not here. An activation
 * likewise changes the state first and tells the observers after unlocking. The end of the code
 * offers all this as the platform's application functions and as control operations.
 */
#include "platform/sim/apps.hpp"
#include "platform/sim/operations.hpp"

#include <algorithm>

#include <unistd.h>

#include "platform/pasteboard.hpp"
#include "platform/sim/background.hpp"
#include "platform/sim/main_thread.hpp"
#include "platform/sim/op_args.hpp"
#include "platform/sim/world.hpp"
#include "support/text.hpp"

namespace kiv::platform::sim {

using apps::Pid;
using apps::RunningApplication;

namespace {

RunningApplication describe(const SimApp& app) { return {app.pid, app.bundle_id, app.name}; }

// An absent value becomes JSON null, which keeps it apart from an empty string.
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
    // Having a behaviour is what makes an application react to keys. Finder and the shell get
    // none, so they just record what they receive.
    editor.behaviour = AppBehaviour{};
    s.apps.push_back(std::move(editor));
    s.frontmost = 4242;

    const Pid parent = static_cast<Pid>(::getppid());
    // The parent process stands in as the shell application. It is left out when its pid is not
    // above 0 or equals one of the two fixed pids, because lookups by pid need each pid to occur
    // once.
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
    // Observers are dropped along with the state, and none is told that the frontmost application
    // went back to its default.
    observers_.clear();
    *state_.lock() = default_state();
}

Status AppsModel::focus_app(std::string_view bundle_id) {
    std::optional<Pid> pid;
    {
        // The lock is held for the search alone, since activate takes it again. When several
        // applications share the bundle id, the first in the list is used.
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
        // Activating the application that is already frontmost succeeds without a notification.
        if (s->frontmost == pid) return {};
        s->frontmost = pid;
        // Described while the lock is held, so the notification carries a copy that needs no
        // further access to the list.
        activated = describe(*it);
    }
    // Runs after the lock is released, so an observer can ask this model for its state without
    // waiting on the activation that called it.
    auto notify = [this, note = apps::ActivationNotification{activated}] {
        observers_.invoke([](const std::monostate&) { return true; },
                          [&](const apps::ActivationObserver& fn) {
                              fn(note);
                              return true;
                          });
    };
    // Delivered on the main thread, as the desktop delivers the notification, and waited for: the
    // observers have run when the activation returns. With no main run loop they run here.
    if (!run_on_main_and_wait(notify)) notify();
    return {};
}

namespace {

// The Accessibility tree of a ready-made application.
Result<nlohmann::json> kind_tree(const std::string& kind, const std::string& text) {
    using json = nlohmann::json;
    // json::array is spelled out for every list, because nlohmann would read bare braces of name
    // and value pairs as an object. The text area is the focused node, so keys sent to this
    // application edit it.
    if (kind == "editor")
        return json::array({{{"role", "AXWindow"},
                             {"subrole", "AXStandardWindow"},
                             {"title", "Untitled"},
                             {"children",
                              json::array({{{"role", "AXScrollArea"},
                                            {"children", json::array({{{"role", "AXTextArea"},
                                                                       {"identifier", "text"},
                                                                       {"text", text},
                                                                       {"editable", true},
                                                                       {"focused", true}}})}}})}}});
    // The secure subrole is what sets this field apart from a plain text field. The given text is
    // its starting content.
    if (kind == "password")
        return json::array({{{"role", "AXWindow"},
                             {"title", "Sign in"},
                             {"children", json::array({{{"role", "AXTextField"},
                                                        {"subrole", "AXSecureTextField"},
                                                        {"identifier", "password"},
                                                        {"text", text},
                                                        {"focused", true}}})}}});
    // The focus lies on the web area, which has no text of its own; the given text sits in the
    // static text two levels below. The area is marked as not editable.
    if (kind == "web")
        return json::array(
            {{{"role", "AXWindow"},
              {"title", "Article"},
              {"children",
               json::array({{{"role", "AXWebArea"},
                             {"attributes", {{"AXDOMIdentifier", "article"}}},
                             {"editable", false},
                             {"focused", true},
                             {"children", json::array({{{"role", "AXGroup"},
                                                        {"children", json::array({{{"role", "AXStaticText"},
                                                                                   {"identifier", "paragraph"},
                                                                                   {"text", text}}})}}})}}})}}});
    return failf("unknown application kind \"{}\" (editor, password, web)", kind);
}

}  // namespace

Result<Pid> AppsModel::add_app(NewApp wanted) {
    std::optional<nlohmann::json> tree;
    // The tree is worked out first, so an unknown kind is refused before anything is added.
    if (wanted.kind) {
        KIV_TRY(auto t, kind_tree(*wanted.kind, wanted.text));
        tree = std::move(t);
    }
    Pid pid = 0;
    {
        auto s = state_.lock();
        // Used under the lock that is held until the application is in the list, so two calls at
        // once cannot settle on the same pid.
        auto taken = [&](Pid p) {
            return std::any_of(s->apps.begin(), s->apps.end(), [&](const SimApp& a) { return a.pid == p; });
        };
        if (wanted.pid) {
            // 0 stands for "no frontmost application" in the state, so it must not become the pid
            // of a real one.
            if (*wanted.pid <= 0) return failf("pid must be above 0, not {}", *wanted.pid);
            if (taken(*wanted.pid)) return failf("an application with pid {} is already running", *wanted.pid);
            pid = *wanted.pid;
        } else {
            // Takes the first free pid from 5001 upwards: with 5001 and 5002 in use, the result is
            // 5003.
            for (pid = 5001; taken(pid); ++pid) {
            }
        }
        SimApp app;
        app.pid = pid;
        app.bundle_id = std::move(wanted.bundle_id);
        app.name = std::move(wanted.name);
        if (wanted.focused_role) app.focused_element = SimElement{*wanted.focused_role, std::nullopt, ""};
        // Editor and password applications react to keys. A web page, or an application added
        // without a kind, just records them.
        if (wanted.kind && *wanted.kind != "web") app.behaviour = AppBehaviour{};
        s->apps.push_back(std::move(app));
    }
    // Done after the lock is released, as activate takes it again, and after the application is
    // listed, as activate looks its pid up there.
    if (tree) KIV_TRY_VOID(world().accessibility().set_tree(pid, *tree));
    if (wanted.activate) KIV_TRY_VOID(activate(pid));
    return pid;
}

// Answers a copy made under the lock, so later changes to the application do not show in it.
std::optional<SimApp> AppsModel::find(std::optional<Pid> pid, const std::optional<std::string>& bundle_id) const {
    auto s = state_.lock();
    for (const auto& app : s->apps) {
        // The criteria rank rather than combine: a pid decides alone, then a bundle id, and with
        // neither the frontmost application is meant. For pid 301 with the bundle id of TextEdit,
        // the answer is Finder.
        if (pid ? app.pid == *pid : bundle_id ? app.bundle_id == bundle_id : app.pid == s->frontmost) return app;
    }
    return std::nullopt;
}

// Empties the key log and the text typed so far. The counts of returns, pastes and copies stay,
// and an unknown pid changes nothing.
void AppsModel::clear_received(Pid pid) {
    auto s = state_.lock();
    for (auto& app : s->apps)
        if (app.pid == pid) {
            app.received_keys.clear();
            app.received_text.clear();
        }
}

void AppsModel::clear_frontmost() { state_.lock()->frontmost = 0; }

// Passing no behaviour turns the application into one that records keys without reacting. An
// unknown pid is an error here, unlike in the note_ methods below.
Status AppsModel::set_behaviour(Pid pid, std::optional<AppBehaviour> behaviour) {
    auto s = state_.lock();
    for (auto& app : s->apps)
        if (app.pid == pid) {
            app.behaviour = std::move(behaviour);
            return {};
        }
    return failf("no running application with pid {}", pid);
}

void AppsModel::note_pasted(Pid pid, std::string text) {
    auto s = state_.lock();
    // The text is moved inside the loop, which is sound as long as pids are unique and a single
    // application matches. If the application is gone by the time a delayed paste runs, nothing is
    // noted.
    for (auto& app : s->apps)
        if (app.pid == pid) app.activity.pasted.push_back(std::move(text));
}

void AppsModel::note_copied(Pid pid) {
    auto s = state_.lock();
    for (auto& app : s->apps)
        if (app.pid == pid) ++app.activity.copies;
}

std::vector<SimApp> AppsModel::snapshot() const { return state_.lock()->apps; }

std::optional<Pid> AppsModel::frontmost_pid() const {
    auto s = state_.lock();
    // Turns the stored 0 into an absent value, so callers do not mistake it for a pid.
    if (s->frontmost == 0) return std::nullopt;
    return s->frontmost;
}

namespace {

// What a key-down types into a text field.
void type_into(std::string& text, const keyboard::KeyEvent& event) {
    using namespace keyboard;
    // With Command or Control held the key is a shortcut, so it adds no text.
    if (event.type != EventType::KeyDown || (event.flags & (kFlagMaskCommand | kFlagMaskControl))) return;
    // A backspace anywhere in the event removes one character and ends the handling, so other text
    // in the same event is dropped.
    for (char16_t c : event.unicode) {
        if (c == u'\b') {
            // Drop the last UTF-8 character.
            while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
            // The loop above took the continuation bytes and this takes the lead byte: for "é" (C3
            // A9) the loop removes A9 and this line C3. A plain ASCII letter is removed here
            // alone.
            if (!text.empty()) text.pop_back();
            return;
        }
    }
    // Collected as UTF-16 and converted once at the end, so the two halves of a surrogate pair are
    // converted together.
    std::u16string kept;
    for (char16_t c : event.unicode) {
        if (c == u'\r') c = u'\n';
        // Line feeds and tabs are kept, while other control characters and delete (0x7F) leave no
        // trace in the text.
        if ((c < 0x20 && c != u'\n' && c != u'\t') || c == 0x7F) continue;
        kept.push_back(c);
    }
    text += utf16_to_utf8(kept);
}

// What an editor does with one key, worked out under the apps lock and carried out after it.
struct Reaction {
    // Everything is held by value, so the reaction can be carried out without going back to the
    // locked application list.
    Pid pid = 0;
    std::u16string typed;  // text to insert now
    bool paste = false;
    bool copy = false;
    AppBehaviour behaviour;
};

// Command-V and Command-C as the layout gives them (its Command layer included).
std::optional<char16_t> command_character(const keyboard::KeyEvent& event) {
    using namespace keyboard;
    // Control or Option beside Command makes it another shortcut. Shift is allowed.
    if (event.type != EventType::KeyDown || !(event.flags & kFlagMaskCommand) ||
        (event.flags & (kFlagMaskControl | kFlagMaskAlternate)))
        return std::nullopt;
    auto c = world().keyboard().character(event.keycode, event.flags);
    if (!c) return std::nullopt;
    // Capitals are folded to small letters, so Command-Shift-V, if the layout gives 'V', still
    // counts as 'v'.
    return *c >= u'A' && *c <= u'Z' ? static_cast<char16_t>(*c - u'A' + u'a') : *c;
}

// The caret's line of the focused text element with its line feed (an editor's copy without a
// selection); nothing when the element has no text.
std::optional<std::string> focused_line(Pid pid) {
    // Passing no identifier asks for the focused element.
    auto j = world().accessibility().text_json(pid, std::nullopt);
    if (!j || !(*j)["text"].is_string()) return std::nullopt;
    const std::u16string text = utf8_to_utf16((*j)["text"].get<std::string>());
    const auto caret = std::min<std::size_t>((*j)["selection"][0].get<std::size_t>(), text.size());
    // At caret 0 there is nothing to search, and caret - 1 would wrap around to the largest size.
    const std::size_t before = caret == 0 ? std::u16string::npos : text.rfind(u'\n', caret - 1);
    const std::size_t begin = before == std::u16string::npos ? 0 : before + 1;
    // With "ab\ncd" and the caret at 4, the line feed at 2 gives begin 3; none follows, so npos is
    // cut to the size 5 and the line is "cd". With the caret at 2, on the line feed itself, the
    // line is "ab".
    const std::size_t end = std::min(text.find(u'\n', caret), text.size());
    return utf16_to_utf8(text.substr(begin, end - begin)) + "\n";
}

// The pasteboard is read when the paste runs, not when the key came, so a late paste inserts
// whatever is there by then. With no string on it nothing is inserted or noted, though the request
// has been counted.
void run_paste(Pid pid) {
    auto text = platform::pasteboard::string_for_type(platform::pasteboard::kTypeString);
    if (!text) return;
    world().accessibility().insert_into_focused(pid, utf8_to_utf16(*text));
    world().apps().note_pasted(pid, std::move(*text));
}

void run_copy(Pid pid, bool line_when_empty) {
    auto selected = world().accessibility().focused_selected_text(pid);
    std::optional<std::string> copied;
    // A selection with content comes first. With none, the caret's line is taken if the behaviour
    // asks for it; otherwise the pasteboard and the count are left alone.
    if (selected && !selected->empty())
        copied = utf16_to_utf8(*selected);
    else if (line_when_empty)
        copied = focused_line(pid);
    if (!copied) return;
    world().pasteboard().set_text(*copied);
    // Counted after the pasteboard is set, so whoever sees the higher count finds that the text
    // has been put there.
    world().apps().note_copied(pid);
}

void react(const Reaction& r) {
    if (!r.typed.empty()) world().accessibility().insert_into_focused(r.pid, r.typed);
    // An application that never pastes stops here, but deliver_key has already counted the
    // request.
    if (r.paste && r.behaviour.paste != AppBehaviour::Paste::Never) {
        const auto delay = r.behaviour.paste == AppBehaviour::Paste::Late ? r.behaviour.paste_delay
                                                                           : std::chrono::milliseconds(0);
        // An immediate paste takes this same path with a delay of 0. The task captures the pid by
        // value, because `r` is gone once deliver_key has returned.
        background().after(delay, [pid = r.pid] { run_paste(pid); });
    }
    if (r.copy && r.behaviour.copy != AppBehaviour::Copy::Nothing) {
        const auto delay =
            r.behaviour.copy == AppBehaviour::Copy::Late ? r.behaviour.copy_delay : std::chrono::milliseconds(0);
        // The setting for an empty selection is fixed when the key arrives, while the selection
        // itself is read when the copy runs.
        background().after(delay, [pid = r.pid, line = r.behaviour.copy_line_when_empty] { run_copy(pid, line); });
    }
}

}  // namespace

void AppsModel::deliver_key(const keyboard::KeyEvent& event) {
    // Worked out before the lock is taken, since it calls into the keyboard model.
    const auto command = command_character(event);
    std::optional<Reaction> reaction;
    {
        auto s = state_.lock();
        for (auto& app : s->apps) {
            // Just the frontmost application gets the event. With frontmost at 0 no pid matches
            // and the event is dropped.
            if (app.pid != s->frontmost) continue;
            app.received_keys.push_back(event);
            // This running text is separate from the one in the Accessibility tree: it is kept for
            // applications without a behaviour too, and it ignores the caret and the selection.
            type_into(app.received_text, event);
            // Key releases, modifier changes and applications without a behaviour end here, after
            // being recorded.
            if (!app.behaviour || event.type != keyboard::EventType::KeyDown) break;
            Reaction r;
            r.pid = app.pid;
            r.behaviour = *app.behaviour;
            if (command) {
                r.paste = *command == u'v';
                r.copy = *command == u'c';
                // Counted when the key arrives, whatever the behaviour then does, so a paste that
                // is late or never comes still shows as asked for.
                if (r.paste) ++app.activity.paste_requests;
            } else if (!(event.flags & keyboard::kFlagMaskControl)) {
                // Return (the key, or a carriage return carried as text) sends; text goes in.
                if (event.keycode == keyboard::kVkReturn) {
                    // The reaction has no text in it, so the Return key raises the count without
                    // changing the edited text.
                    ++app.activity.returns;
                    reaction = std::move(r);
                    break;
                }
                for (char16_t c : event.unicode) {
                    // A carriage return ends the text: "ok\rno" inserts "ok", counts one return
                    // and drops "no". A line feed is ordinary text and goes in.
                    if (c == u'\r') {
                        ++app.activity.returns;
                        break;
                    }
                    if ((c < 0x20 && c != u'\n' && c != u'\t') || c == 0x7F) continue;
                    r.typed.push_back(c);
                }
            }
            reaction = std::move(r);
            break;
        }
    }
    // The lock must be free by now, because react calls into other models, and the paste and copy
    // it starts take the lock themselves to note their result.
    if (reaction) react(*reaction);
}

nlohmann::ordered_json AppsModel::to_json() const {
    auto s = state_.lock();
    auto list = nlohmann::ordered_json::array();
    // Stays null when no listed application has the frontmost pid, as after clear_frontmost.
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
        // Gives the number of events; the events themselves come from the "received_keys"
        // operation.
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
    // An unknown pid is an ordinary answer here, an empty optional, where activate makes it an
    // error.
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
    // An empty function is refused, because calling it on the next activation would throw.
    if (!observer) return std::nullopt;
    // The empty first argument is the std::monostate key: observers register for every activation,
    // and activate accepts each of them by that key.
    return observers_.add({}, std::move(observer));
}

void AppsModel::remove_activation_observer(apps::ObserverId id) { observers_.remove(id); }

}  // namespace kiv::platform::sim

namespace kiv::platform::apps {

using sim::world;

// These functions keep no state of their own; each asks the current world, so they see the same
// applications that the control operations set up.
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

// The application a request names by "pid" (from 1 to the largest pid).
Result<std::optional<Pid>> opt_pid(const json& req, std::string_view op) {
    // The range check makes the cast below lossless, and 0 or a negative pid is an error rather
    // than "none".
    KIV_TRY(auto pid, opt_int(req, op, "pid", 1, INT32_MAX));
    if (!pid) return std::optional<Pid>{};
    return std::optional<Pid>(static_cast<Pid>(*pid));
}

// Answers null when there is no application, so "frontmost" is present in the reply either way.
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
    KIV_TRY(app.kind, opt_string(req, op, "kind"));
    KIV_TRY(auto text, opt_string(req, op, "text"));
    // The text goes into the tree of the chosen "kind"; without a kind it has no effect.
    app.text = text.value_or("");
    KIV_TRY(auto activate, opt_bool(req, op, "activate"));
    app.activate = activate.value_or(false);
    KIV_TRY(Pid pid, world().apps().add_app(std::move(app)));
    return ojson{{"pid", pid}};
}

Result<ojson> op_activate_app(const json& req) {
    constexpr std::string_view op = "activate_app";
    KIV_TRY(auto pid, opt_pid(req, op));
    KIV_TRY(auto bundle_id, opt_string(req, op, "bundleId"));
    // When both members are given, the pid decides and the bundle id is not used.
    if (pid) {
        KIV_TRY_VOID(world().apps().activate(*pid));
    } else if (bundle_id) {
        KIV_TRY_VOID(world().apps().focus_app(*bundle_id));
    } else {
        return failf("{}: missing member \"pid\" or \"bundleId\"", op);
    }
    // Read back from the model after the activation has returned, by which time the observers have
    // run. If one of them activated another application, that one is reported.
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
    // With neither "pid" nor "bundleId" this means the frontmost application, and it is an error
    // if there is none.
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
    // The reply is built from the copy in `app`, so clearing the model does not empty the keys and
    // text answered here.
    if (clear.value_or(false)) world().apps().clear_received(app->pid);
    return ojson{{"pid", app->pid}, {"keys", std::move(keys)}, {"text", app->received_text}};
}

// Answers a copy, so a change to the application has to go back through the model by its pid, as
// op_set_app_behaviour does.
Result<SimApp> app_of(const json& req, std::string_view op) {
    KIV_TRY(auto pid, opt_pid(req, op));
    KIV_TRY(auto bundle_id, opt_string(req, op, "bundleId"));
    auto app = world().apps().find(pid, bundle_id);
    if (!app) return failf("{}: no such running application", op);
    return std::move(*app);
}

Result<ojson> op_clear_frontmost(const json&) {
    // Afterwards keys reach no application, and requests that name none fail, until the next
    // activation.
    world().apps().clear_frontmost();
    return ojson::object();
}

// "paste": "now" | "late" | "never", "pasteDelayMs", "copy": "now" | "late" | "nothing", "copyDelayMs",
// "copyLineWhenEmpty"; "editor": false takes the behaviour away.
Result<ojson> op_set_app_behaviour(const json& req) {
    constexpr std::string_view op = "set_app_behaviour";
    KIV_TRY(SimApp app, app_of(req, op));
    KIV_TRY(auto editor, opt_bool(req, op, "editor"));
    // False ends the request here, so the other behaviour members are not looked at.
    if (editor && !*editor) {
        KIV_TRY_VOID(world().apps().set_behaviour(app.pid, std::nullopt));
        return ojson::object();
    }
    // Starts from the present behaviour, so members left out keep their values. An application
    // without one starts from the defaults and becomes an editor, even if the request sets nothing
    // else.
    AppBehaviour b = app.behaviour.value_or(AppBehaviour{});
    KIV_TRY(auto paste, opt_string(req, op, "paste"));
    if (paste) {
        // Changes go into the local copy until the end, so an unknown word here or a bad member
        // further down leaves the application as it was.
        if (*paste == "now")
            b.paste = AppBehaviour::Paste::Now;
        else if (*paste == "late")
            b.paste = AppBehaviour::Paste::Late;
        else if (*paste == "never")
            b.paste = AppBehaviour::Paste::Never;
        else
            return failf("{}: member \"paste\" must be \"now\", \"late\" or \"never\"", op);
    }
    KIV_TRY(auto copy, opt_string(req, op, "copy"));
    if (copy) {
        if (*copy == "now")
            b.copy = AppBehaviour::Copy::Now;
        else if (*copy == "late")
            b.copy = AppBehaviour::Copy::Late;
        else if (*copy == "nothing")
            b.copy = AppBehaviour::Copy::Nothing;
        else
            return failf("{}: member \"copy\" must be \"now\", \"late\" or \"nothing\"", op);
    }
    KIV_TRY(auto paste_delay, opt_uint(req, op, "pasteDelayMs", 60000));
    // The delay counts just while "paste" is "late"; with "now" it is stored but react uses 0. The
    // same holds for the copy delay.
    if (paste_delay) b.paste_delay = std::chrono::milliseconds(*paste_delay);
    KIV_TRY(auto copy_delay, opt_uint(req, op, "copyDelayMs", 60000));
    if (copy_delay) b.copy_delay = std::chrono::milliseconds(*copy_delay);
    KIV_TRY(auto line, opt_bool(req, op, "copyLineWhenEmpty"));
    if (line) b.copy_line_when_empty = *line;
    KIV_TRY_VOID(world().apps().set_behaviour(app.pid, b));
    return ojson::object();
}

// The focused text element's text and selection, and what the application did with its keys.
Result<ojson> op_app_text(const json& req) {
    constexpr std::string_view op = "app_text";
    KIV_TRY(SimApp app, app_of(req, op));
    ojson text = nullptr, selection = nullptr, range = nullptr;
    // A missing tree or an element without text is no error: the three text members stay null and
    // the counts are still answered.
    if (auto j = world().accessibility().text_json(app.pid, std::nullopt); j && (*j)["text"].is_string()) {
        text = (*j)["text"];
        range = (*j)["selection"];
        // Read separately from the range, which gives UTF-16 positions, while this is the selected
        // text itself as UTF-8.
        if (auto sel = world().accessibility().focused_selected_text(app.pid)) selection = utf16_to_utf8(*sel);
    }
    // "pasteRequests" counts the key presses and "pasted" lists the texts of pastes that ran, so a
    // late paste shows up first in one and then in the other.
    return ojson{{"pid", app.pid},
                 {"text", std::move(text)},
                 {"selection", std::move(selection)},
                 {"selectionRange", std::move(range)},
                 {"returns", app.activity.returns},
                 {"pasteRequests", app.activity.paste_requests},
                 {"pasted", app.activity.pasted},
                 {"copies", app.activity.copies}};
}

// An operation has to be listed here to be offered through apps_operations.
constexpr Operation kAppsOperations[] = {
    {"add_app", op_add_app},
    {"activate_app", op_activate_app},
    {"clear_frontmost", op_clear_frontmost},
    {"received_keys", op_received_keys},
    {"set_app_behaviour", op_set_app_behaviour},
    {"app_text", op_app_text},
};

}  // namespace

std::span<const Operation> apps_operations() { return kAppsOperations; }

}  // namespace kiv::platform::sim
