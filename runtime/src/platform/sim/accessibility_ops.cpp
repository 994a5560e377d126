// The control operations of the simulated Accessibility model, the window list and the script runner.
#include "platform/sim/accessibility.hpp"
#include "platform/sim/operations.hpp"

#include <chrono>

#include "platform/sim/accessibility_nodes.hpp"
#include "platform/sim/op_args.hpp"
#include "platform/sim/script_runner.hpp"
#include "platform/sim/windows.hpp"
#include "platform/sim/world.hpp"

namespace kiv::platform::sim {

using accessibility::AxRange;
using accessibility::Pid;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Any integer is taken as a pid here (cut to the width of a pid): trees can be set up for pids no
// application has.
Result<Pid> pid_of(const json& req, std::string_view op) {
    KIV_TRY(auto pid, req_integer(req, op, "pid"));
    // The cast drops the bits that do not fit a pid; no range is checked and no application is
    // looked up.
    return static_cast<Pid>(pid);
}

// The tree is set before its "config" is applied to the same pid, so a config that fails leaves
// the new tree in place.
Result<ojson> op_ax_set_tree(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_set_tree"));
    if (!req.contains("windows")) return fail("ax_set_tree: missing member \"windows\"");
    auto st = world().accessibility().set_tree(pid, req["windows"]);
    if (!st) return failf("ax_set_tree: {}", st.error().full());
    if (req.contains("config")) KIV_TRY_VOID(world().accessibility().configure_app(pid, req["config"]));
    return ojson::object();
}

Result<ojson> op_ax_configure_app(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_configure_app"));
    // The request itself serves as the configuration, so it still carries "op" and "pid" beside
    // the settings.
    auto st = world().accessibility().configure_app(pid, req);
    if (!st) return failf("ax_configure_app: {}", st.error().full());
    return ojson::object();
}

Result<ojson> op_ax_focus(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_focus"));
    KIV_TRY(auto ident, opt_string(req, "ax_focus", "identifier"));
    // A missing "identifier" is passed on as an empty optional, not as an empty string.
    KIV_TRY_VOID(world().accessibility().focus(pid, ident));
    return ojson::object();
}

// Reads and checks every member before the model is touched, so a malformed selection changes
// nothing. The answer is read back from the model and shows the text and selection as they stand
// after the change.
Result<ojson> op_ax_set_text(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_set_text"));
    KIV_TRY(auto ident, opt_string(req, "ax_set_text", "identifier"));
    std::optional<std::u16string> text;
    std::optional<AxRange> selection;
    KIV_TRY(auto utf8, opt_string(req, "ax_set_text", "text"));
    // An absent "text" stays unset, while "" is a text that is present and empty, so a request can
    // move the selection alone.
    if (utf8) text = utf8_to_utf16(*utf8);
    if (req.contains("selection")) {
        auto r = ax_nodes::range_from_json(req["selection"]);
        if (!r) return failf("ax_set_text: {}", r.error().full());
        selection = *r;
    }
    KIV_TRY_VOID(world().accessibility().set_text(pid, ident, text, selection));
    return world().accessibility().text_json(pid, ident);
}

Result<ojson> op_ax_get_text(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_get_text"));
    KIV_TRY(auto ident, opt_string(req, "ax_get_text", "identifier"));
    return world().accessibility().text_json(pid, ident);
}

Result<ojson> op_ax_update_node(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_update_node"));
    KIV_TRY(auto ident, opt_string(req, "ax_update_node", "identifier"));
    if (!ident) return fail("ax_update_node: missing member \"identifier\"");
    // The patch is a copy without the members that route the request, which leaves the node
    // fields. As "identifier" names the target and is removed, this operation cannot rename a
    // node.
    json patch = req;
    for (const char* k : {"op", "pid", "identifier"}) patch.erase(k);
    auto st = world().accessibility().update_node(pid, *ident, patch);
    if (!st) return failf("ax_update_node: {}", st.error().full());
    return ojson::object();
}

Result<ojson> op_ax_set_focused_app(const json& req) {
    constexpr std::string_view op = "ax_set_focused_app";
    KIV_TRY(auto follow_member, opt_bool(req, op, "followFrontmost"));
    const bool follow = follow_member.value_or(false);
    std::optional<Pid> pid;
    // Following the frontmost application takes precedence: "pid" is then neither read nor
    // checked. With neither member given, the model gets no pid and no following.
    if (!follow) {
        KIV_TRY(auto p, opt_integer(req, op, "pid"));
        if (p) pid = static_cast<Pid>(*p);
    }
    world().accessibility().set_focused_application(pid, follow);
    return ojson::object();
}

Result<ojson> op_ax_state(const json&) { return ojson{{"accessibility", world().accessibility().to_json()}}; }

// Each member is optional and applied in turn, so an error in "displays" leaves the new windows
// and "listFails" in place. A request with none of them changes nothing and answers the present
// state.
Result<ojson> op_set_windows(const json& req) {
    if (req.contains("windows")) {
        auto st = windows_model().set_windows(req["windows"]);
        if (!st) return failf("set_windows: {}", st.error().full());
    }
    KIV_TRY(auto list_fails, opt_bool(req, "set_windows", "listFails"));
    // Tests for presence, not truth: false is passed on and turns the failure off, while an absent
    // member keeps the setting.
    if (list_fails) windows_model().set_list_fails(*list_fails);
    if (req.contains("displays")) {
        auto st = windows_model().set_displays(req["displays"]);
        if (!st) return failf("set_windows: {}", st.error().full());
    }
    return windows_model().to_json();
}

Result<ojson> op_get_windows(const json&) { return windows_model().to_json(); }

// "activateDelayMs", 0 when absent. A value above the signed 64-bit range wraps to a negative delay,
// which acts as none.
Result<std::chrono::milliseconds> delay_of(const json& req, std::string_view op) {
    KIV_TRY(auto ms, opt_uint(req, op, "activateDelayMs", UINT64_MAX));
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms.value_or(0)));
}

Result<ojson> op_install_script_runner(const json& req) {
    constexpr std::string_view op = "install_script_runner";
    KIV_TRY(std::string dir, req_string(req, op, "dir"));
    KIV_TRY(auto outcome, opt_string(req, op, "outcome"));
    KIV_TRY(auto delay, delay_of(req, op));
    // A missing "outcome" installs the runner with "ok"; set_script_runner below demands the
    // member instead.
    auto st = script_runner_model().install(dir, outcome.value_or("ok"), delay);
    if (!st) return failf("install_script_runner: {}", st.error().full());
    return script_runner_model().to_json();
}

Result<ojson> op_set_script_runner(const json& req) {
    constexpr std::string_view op = "set_script_runner";
    KIV_TRY(std::string outcome, req_string(req, op, "outcome"));
    // A request without "activateDelayMs" passes 0, so an earlier delay has to be repeated to be
    // kept.
    KIV_TRY(auto delay, delay_of(req, op));
    auto st = script_runner_model().set_outcome(outcome, delay);
    if (!st) return failf("set_script_runner: {}", st.error().full());
    return script_runner_model().to_json();
}

Result<ojson> op_script_runner_state(const json&) { return script_runner_model().to_json(); }

// Pairs each operation name with its handler. A new handler needs an entry here to be offered
// through accessibility_operations, and its name should match the prefix used in its error texts.
constexpr Operation kAccessibilityOperations[] = {
    {"ax_set_tree", op_ax_set_tree},
    {"ax_configure_app", op_ax_configure_app},
    {"ax_focus", op_ax_focus},
    {"ax_set_text", op_ax_set_text},
    {"ax_get_text", op_ax_get_text},
    {"ax_update_node", op_ax_update_node},
    {"ax_set_focused_app", op_ax_set_focused_app},
    {"ax_state", op_ax_state},
    {"set_windows", op_set_windows},
    {"get_windows", op_get_windows},
    {"install_script_runner", op_install_script_runner},
    {"set_script_runner", op_set_script_runner},
    {"script_runner_state", op_script_runner_state},
};

}  // namespace

// The span refers to an array with static storage, so it stays valid for the life of the program.
std::span<const Operation> accessibility_operations() { return kAccessibilityOperations; }

}  // namespace kiv::platform::sim
