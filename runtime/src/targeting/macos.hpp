// Where text would go, read from Accessibility and the window list: the active target, the target under
// a screen point, the probes of the focused element (password field; text input or not), and bringing a
// target's application back to the front through the script runner. Every operation blocks its caller
// (each Accessibility call up to the time-out it sets on its elements: 0.5 s, 0.15 s for the secure-field
// probe, whose one retry allows up to 1 s); `restore_target` up to 2 s for the script runner plus up to
// 0.5 s of confirmation.
// Used by the target routes, insertion and submission, and the context reads.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ax.hpp"
#include "targeting/target.hpp"

namespace kiv::targeting::macos {

// What the text-input probe reads from the focused element.
struct MacFocusSignals {
    std::optional<std::string> role;     // "AXRole" when it reads as text
    std::optional<std::string> subrole;  // "AXSubrole" when it reads as text
    // "AXEditable": an error code; or nothing when the value is not a boolean; or the boolean.
    std::expected<std::optional<bool>, ax::ErrorCode> editable;
    std::expected<bool, ax::ErrorCode> value_settable;          // settable query for "AXValue"
    std::expected<bool, ax::ErrorCode> selected_text_settable;  // settable query for "AXSelectedText"
    // The action names could be read (an array): whether "AXInsertText" is among them.
    std::expected<bool, ax::ErrorCode> actions;
};

// The decision of the text-input probe: true, false or none (cannot tell), and whether it writes the
// "outside-text-input" log line.
struct TextInputDecision {
    std::optional<bool> answer;
    bool logged = false;
    friend bool operator==(const TextInputDecision&, const TextInputDecision&) = default;
};

TextInputDecision decide_text_input(const MacFocusSignals& signals);
// The text of the "[kiv-runtime][focus-probe] outside-text-input ..." line without its prefix.
std::string outside_text_input_text(const MacFocusSignals& signals);
MacFocusSignals read_focus_signals(const ax::Element& element);

// The focused element of the application, with the time-out set on both elements; or an error code.
std::expected<ax::Element, ax::ErrorCode> focused_element_with_timeout(ax::Pid pid, float timeout_seconds);

TargetInfo get_active_target();
TargetInfo get_target_at_point(double x, double y);

// The AppleScript that brings the application with `bundle_id` to the front (backslashes and double
// quotes removed from the identifier).
std::string focus_script(std::string_view bundle_id);

// Brings the target's application to the front and confirms it; see the log lines in the .cpp.
std::expected<void, TargetError> restore_target(const TargetInfo& target,
                                                std::chrono::steady_clock::time_point deadline);

bool is_secure_field(const ax::Element& element);
// Whether text must not go to the focused element of the frontmost application: it is a password field,
// or its application did not answer. The first look bounds each Accessibility call at 0.15 s; an
// application that does not answer in time is asked once more with up to 1 s a call (less when
// `deadline` is nearer, none once it has passed). A field still unanswered then counts as a password
// field, with a log line. Any other outcome is an answer: nothing in front, no focused element, or no
// Accessibility access give false.
bool is_secure_field_focused(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// true: a text input; false: not one; nothing: cannot tell.
std::optional<bool> focused_text_input();

}  // namespace kiv::targeting::macos
