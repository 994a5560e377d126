#include "targeting/macos.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "foreground_app/macos.hpp"
#include "platform/windows.hpp"
#include "support/display.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace kiv::targeting::macos {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr float kTargetTimeout = 0.5f;
constexpr float kTargetingSecureProbeTimeout = 0.15f;
constexpr auto kScriptLimit = 2s;
constexpr auto kScriptPoll = 2ms;
constexpr auto kConfirmWindow = 500ms;
constexpr auto kConfirmPoll = 15ms;

constexpr std::array<std::string_view, 4> kTextRoles = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"};
constexpr std::array<std::string_view, 20> kNonTextRoles = {
    "AXButton",    "AXCheckBox",     "AXHeading",     "AXImage",       "AXLink",        "AXList",    "AXMenu",
    "AXMenuBar",   "AXMenuButton",   "AXMenuItem",    "AXOutline",     "AXPopUpButton", "AXRadioButton",
    "AXRow",       "AXSlider",       "AXSplitGroup",  "AXStaticText",  "AXTabGroup",    "AXTable",   "AXToolbar"};

template <std::size_t N>
bool one_of(const std::optional<std::string>& v, const std::array<std::string_view, N>& list) {
    return v && std::find(list.begin(), list.end(), *v) != list.end();
}

bool is(const std::optional<std::string>& v, std::string_view text) { return v && *v == text; }

bool benign(ax::ErrorCode c) { return c == ax::kErrorAttributeUnsupported || c == ax::kErrorNoValue; }

std::string opt_bool(const std::optional<bool>& v) {
    if (!v) return "None";
    return *v ? "Some(true)" : "Some(false)";
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A window dictionary's owner pid as a signed 64-bit number, when it is one exactly.
std::optional<std::int64_t> int64_of(const nlohmann::json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

bool frontmost_is(const std::string& bundle_id) {
    auto front = foreground_app::macos::frontmost_app();
    return front && front->identifier == bundle_id;
}

}  // namespace

TextInputDecision decide_text_input(const MacFocusSignals& s) {
    const bool editable_false = s.editable && *s.editable && !**s.editable;
    const bool editable_true = s.editable && *s.editable && **s.editable;
    const bool value_settable = s.value_settable && *s.value_settable;
    const bool value_query_failed = !s.value_settable;
    const bool selected_settable = s.selected_text_settable && *s.selected_text_settable;
    const bool insert_action = s.actions && *s.actions;
    const bool benign_errors = (s.editable || benign(s.editable.error())) &&
                               (s.value_settable || benign(s.value_settable.error())) &&
                               (s.selected_text_settable || benign(s.selected_text_settable.error()));

    if (is(s.role, "AXSecureTextField") || is(s.subrole, "AXSecureTextField")) return {false, true};
    if (one_of(s.role, kTextRoles) || is(s.subrole, "AXTextInput") || is(s.subrole, "AXSearchField")) {
        if (editable_false && !value_query_failed && !value_settable && !selected_settable && !insert_action)
            return {false, true};
        return {true, false};
    }
    if (editable_true || value_settable || selected_settable || insert_action) return {true, false};
    if (!s.role) return {std::nullopt, false};
    if (*s.role == "AXWebArea") {
        if (editable_false && benign_errors) return {false, true};
        return {std::nullopt, false};
    }
    if (one_of(s.role, kNonTextRoles)) {
        if (benign_errors) return {false, true};
        return {std::nullopt, false};
    }
    return {std::nullopt, false};
}

std::string outside_text_input_text(const MacFocusSignals& s) {
    const std::optional<bool> editable = s.editable ? *s.editable : std::nullopt;
    const std::optional<bool> value_settable =
        s.value_settable ? std::optional<bool>(*s.value_settable) : std::nullopt;
    return fmt::format("outside-text-input role={} subrole={} editable={} value_settable={}", debug_opt(s.role),
                       debug_opt(s.subrole), opt_bool(editable), opt_bool(value_settable));
}

MacFocusSignals read_focus_signals(const ax::Element& element) {
    MacFocusSignals s{std::nullopt, std::nullopt, std::optional<bool>{}, false, false, false};
    // The order of the reads is part of the probe: actions, role, subrole, editable, the two settables.
    auto actions = element.copy_action_names();
    if (!actions) {
        s.actions = std::unexpected(actions.error());
    } else if (!*actions || !std::holds_alternative<ax::Array>((*actions)->v)) {
        s.actions = std::unexpected(ax::kErrorFailure);
    } else {
        bool insert = false;
        for (const auto& entry : std::get<ax::Array>((*actions)->v))
            if (auto text = ax::text_of(entry); text && *text == "AXInsertText") insert = true;
        s.actions = insert;
    }
    if (auto role = element.string_result("AXRole"); role) s.role = *role;
    if (auto subrole = element.string_result("AXSubrole"); subrole) s.subrole = *subrole;
    if (auto editable = element.copy("AXEditable"); !editable) {
        s.editable = std::unexpected(editable.error());
    } else if (const auto* b = std::get_if<bool>(&editable->v)) {
        s.editable = std::optional<bool>(*b);
    } else {
        s.editable = std::optional<bool>{};
    }
    auto value = element.is_settable("AXValue");
    s.value_settable = value ? std::expected<bool, ax::ErrorCode>(*value) : std::unexpected(value.error());
    auto selected = element.is_settable("AXSelectedText");
    s.selected_text_settable =
        selected ? std::expected<bool, ax::ErrorCode>(*selected) : std::unexpected(selected.error());
    return s;
}

std::expected<ax::Element, ax::ErrorCode> focused_element_with_timeout(ax::Pid pid, float timeout_seconds) {
    auto app = ax::Element::application(pid);
    if (!app) return std::unexpected(ax::kErrorCannotComplete);
    app->set_messaging_timeout(timeout_seconds);
    auto value = app->copy("AXFocusedUIElement");
    if (!value) return std::unexpected(value.error());
    auto focused = ax::Element::from_value(*value);
    if (!focused) return std::unexpected(ax::kErrorFailure);
    focused->set_messaging_timeout(timeout_seconds);
    return std::move(*focused);
}

bool is_secure_field(const ax::Element& element) {
    if (auto role = element.string_result("AXRole"); role && *role && **role == "AXSecureTextField") return true;
    if (auto sub = element.string_result("AXSubrole"); sub && *sub && **sub == "AXSecureTextField") return true;
    return false;
}

TargetInfo get_active_target() {
    auto app = foreground_app::macos::frontmost_app();
    if (!app) return TargetInfo::unknown();
    bool secure = false;
    if (auto focused = focused_element_with_timeout(app->pid, kTargetTimeout)) secure = is_secure_field(*focused);
    TargetInfo t;
    t.bundle_id = app->identifier;
    t.process_name = app->name;
    t.focus_token = focus_token(app->identifier);
    t.is_editable = !secure;
    t.is_secure_field = secure;
    t.selection_supported = !secure;
    return t;
}

TargetInfo get_target_at_point(double x, double y) {
    TargetInfo active = get_active_target();
    auto list = platform::windows::copy_window_info(
        platform::windows::kOptionOnScreenOnly | platform::windows::kOptionExcludeDesktopElements,
        platform::windows::kNullWindowId);
    if (!list) return active;
    const nlohmann::json* hit = nullptr;
    for (const auto& info : *list) {
        if (!info.is_object()) continue;
        auto bounds = info.find("kCGWindowBounds");
        if (bounds == info.end()) continue;
        auto rect = platform::windows::rect_from_dictionary(*bounds);
        if (!rect || !platform::windows::rect_contains_point(*rect, x, y)) continue;
        hit = &info;
        break;
    }
    if (!hit) return active;
    auto pid_it = hit->find("kCGWindowOwnerPID");
    if (pid_it == hit->end()) return active;
    auto pid = int64_of(*pid_it);
    if (!pid) return active;
    std::string owner = "Unknown App";
    if (auto name = hit->find("kCGWindowOwnerName"); name != hit->end() && name->is_string())
        owner = name->get<std::string>();

    std::optional<foreground_app::macos::RunningApp> app;
    if (*pid >= std::numeric_limits<std::int32_t>::min() && *pid <= std::numeric_limits<std::int32_t>::max())
        app = foreground_app::macos::running_app(static_cast<std::int32_t>(*pid));
    const std::string identifier = app ? app->identifier : fmt::format("pid-{}", *pid);
    const std::string name = app ? app->name : owner;

    const bool same = identifier == active.bundle_id || ascii_iequals(owner, active.process_name) ||
                      (app && ascii_iequals(app->name, active.process_name));
    TargetInfo t;
    t.bundle_id = identifier;
    t.process_name = name;
    t.focus_token = same ? active.focus_token : focus_token(identifier);
    t.is_editable = same && active.is_editable;
    t.is_secure_field = same && active.is_secure_field;
    t.selection_supported = same && active.selection_supported;
    return t;
}

std::string focus_script(std::string_view bundle_id) {
    std::string id;
    for (char c : bundle_id)
        if (c != '\\' && c != '"') id += c;
    return fmt::format(
        "\n"
        "        tell application \"System Events\"\n"
        "            set targetProcs to every application process whose bundle identifier is \"{}\"\n"
        "            if (count of targetProcs) > 0 then\n"
        "                set frontmost of item 1 of targetProcs to true\n"
        "                return \"ok\"\n"
        "            else\n"
        "                return \"not-found\"\n"
        "            end if\n"
        "        end tell\n"
        "        ",
        id);
}

std::expected<void, TargetError> restore_target(const TargetInfo& target, Clock::time_point deadline) {
    const auto start = Clock::now();
    if (frontmost_is(target.bundle_id)) {
        log_area("insert", "focus already_frontmost elapsed={}", fmt_duration(Clock::now() - start));
        return {};
    }
    if (Clock::now() >= deadline) return std::unexpected(TargetError::TimedOut);

    process::SpawnOptions options;
    options.argv = {"osascript", "-e", focus_script(target.bundle_id)};
    options.pipe_stdout = true;
    auto child = process::spawn(options);
    if (!child) return std::unexpected(TargetError::PlatformError);
    // The limit holds on every path: a child still running at its end is killed and reaped.
    auto run = process::wait_with_output(*child, Clock::now() + kScriptLimit, kScriptPoll);
    if (!run) {
        if (run.error().kind == process::RunFailure::TimedOut)
            log_area("osascript", "killed after {}", fmt_duration(kScriptLimit));
        return std::unexpected(TargetError::PlatformError);
    }
    if (!run->status.success()) return std::unexpected(TargetError::PlatformError);
    if (!is_valid_utf8(run->stdout_text)) return std::unexpected(TargetError::PlatformError);
    const auto answer = trim_unicode_whitespace(run->stdout_text);
    if (answer == "not-found") return std::unexpected(TargetError::TargetLost);
    if (answer != "ok") return std::unexpected(TargetError::PlatformError);

    const auto confirm_start = Clock::now();
    const auto limit = std::min(confirm_start + std::chrono::duration_cast<Clock::duration>(kConfirmWindow), deadline);
    bool confirmed = false;
    for (auto now = Clock::now(); now < limit; now = Clock::now()) {
        if (frontmost_is(target.bundle_id)) {
            confirmed = true;
            break;
        }
        const auto left = limit - Clock::now();
        if (left <= Clock::duration::zero()) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(kConfirmPoll, left));
    }
    const auto done = Clock::now();
    if (confirmed) {
        log_area("insert", "focus restored elapsed={} wait={}", fmt_duration(done - start),
                 fmt_duration(done - confirm_start));
        return {};
    }
    log_area("insert", "focus not confirmed: target still not frontmost after {}", fmt_duration(done - confirm_start));
    return std::unexpected(TargetError::TargetLost);
}

bool is_secure_field_focused() {
    auto app = foreground_app::macos::frontmost_app();
    if (!app) return false;
    auto focused = focused_element_with_timeout(app->pid, kTargetingSecureProbeTimeout);
    if (!focused) return false;
    return is_secure_field(*focused);
}

std::optional<bool> focused_text_input() {
    auto app = foreground_app::macos::frontmost_app();
    if (!app) return std::nullopt;
    auto focused = focused_element_with_timeout(app->pid, kTargetTimeout);
    if (!focused) return std::nullopt;
    const auto signals = read_focus_signals(*focused);
    const auto decision = decide_text_input(signals);
    if (decision.logged) log_area("focus-probe", "{}", outside_text_input_text(signals));
    return decision.answer;
}

}  // namespace kiv::targeting::macos
