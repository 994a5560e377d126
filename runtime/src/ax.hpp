// Owner of one Accessibility element with the attribute operations that targeting, the context reads and
// the caret read use. Attribute names are UTF-8 texts; every call may block for up to the element's
// messaging time-out and may be made from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.hpp"

namespace kiv::ax {

using Pid = platform::accessibility::Pid;
using Value = platform::accessibility::AxValue;
using Array = platform::accessibility::AxArray;
// An Accessibility error code (AXError), as the platform numbers it.
using ErrorCode = std::int32_t;

inline constexpr ErrorCode kErrorFailure = -25200;
inline constexpr ErrorCode kErrorCannotComplete = -25204;
inline constexpr ErrorCode kErrorAttributeUnsupported = -25205;
inline constexpr ErrorCode kErrorNoValue = -25212;

class Element {
public:
    explicit Element(platform::accessibility::Element element) : element_(std::move(element)) {}

    // `AXUIElementCreateSystemWide` / `AXUIElementCreateApplication`.
    static std::optional<Element> system_wide();
    static std::optional<Element> application(Pid pid);
    // The element inside a value, when the value is an Accessibility element.
    static std::optional<Element> from_value(const Value& value);

    // `AXUIElementSetMessagingTimeout` on this element.
    void set_messaging_timeout(float seconds) const;

    // The attribute's value, or an error code (a success without a value counts as -25212).
    std::expected<Value, ErrorCode> copy(std::string_view attribute) const;
    // An error code; or no text when the value is not a string; or the text (UTF-8).
    std::expected<std::optional<std::string>, ErrorCode> string_result(std::string_view attribute) const;
    // The value when it is an array; nothing on error or another type.
    std::optional<Array> array(std::string_view attribute) const;
    // The value as a signed 64-bit integer when it is a number that converts exactly.
    std::optional<std::int64_t> number(std::string_view attribute) const;
    // Sets the attribute to the boolean true; the error code (0 on success).
    ErrorCode set_true(std::string_view attribute) const;
    // The parameterised attribute's value, only when the call succeeded and gave one.
    std::optional<Value> parameterized(std::string_view attribute, const Value& parameter) const;
    // `AXUIElementCopyActionNames` as the platform answers: an error, or the value (perhaps missing or
    // not an array).
    std::expected<std::optional<Value>, ErrorCode> copy_action_names() const;
    // `AXUIElementIsAttributeSettable`: an error code, or the answer.
    std::expected<bool, ErrorCode> is_settable(std::string_view attribute) const;
    // `AXUIElementGetPid`.
    std::expected<Pid, ErrorCode> pid() const;

    const platform::accessibility::Element& raw() const { return element_; }

private:
    platform::accessibility::Element element_;
};

// The process id of the application Accessibility reports as focused ("AXFocusedApplication" of the
// system-wide element), when it is above 0. No messaging time-out is set: the process-wide one applies.
std::optional<Pid> focused_application_pid();

// The text of a string value (CFString or the plain string of an attributed string); unpaired
// surrogates become U+FFFD.
std::optional<std::string> text_of(const Value& value);

}  // namespace kiv::ax
