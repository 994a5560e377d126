// Accessibility, in the shape of the ApplicationServices AXUIElement API: the trust check, element
// handles (system-wide, application, UI element), messaging time-outs, and the AXError codes with the
// platform's own numbers. Used by start-up (the process-wide messaging time-out), the foreground
// tracker, targeting and the context reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::platform::accessibility {

using Pid = std::int32_t;

enum class AxError : std::int32_t {
    Success = 0,
    Failure = -25200,
    IllegalArgument = -25201,
    InvalidUIElement = -25202,
    InvalidUIElementObserver = -25203,
    CannotComplete = -25204,
    AttributeUnsupported = -25205,
    ActionUnsupported = -25206,
    NotificationUnsupported = -25207,
    NotImplemented = -25208,
    NotificationAlreadyRegistered = -25209,
    NotificationNotRegistered = -25210,
    APIDisabled = -25211,
    NoValue = -25212,
    ParameterizedAttributeUnsupported = -25213,
    NotEnoughPrecision = -25214,
};

constexpr std::int32_t code(AxError e) { return static_cast<std::int32_t>(e); }

// `AXIsProcessTrusted`.
bool is_process_trusted();

// What an element handle refers to.
struct ElementRef {
    enum class Kind { SystemWide, Application, UIElement };
    Kind kind;
    Pid pid = 0;             // 0 for the system-wide element
    std::uint64_t node = 0;  // UI elements: the node inside the application's tree
    // Seconds; 0 = not set on this handle (the process-wide value applies).
    mutable std::atomic<float> messaging_timeout{0.0f};
};

// A retained element reference (`AXUIElementRef`); copies share one reference, like a retained
// CFType, so a time-out set through one copy is seen by the others.
class Element {
public:
    explicit Element(std::shared_ptr<ElementRef> ref) : ref_(std::move(ref)) {}
    ElementRef::Kind kind() const { return ref_->kind; }
    Pid pid() const { return ref_->pid; }
    const ElementRef& ref() const { return *ref_; }
    // Same underlying element (`CFEqual`), whichever handle.
    friend bool operator==(const Element& a, const Element& b) {
        return a.ref_->kind == b.ref_->kind && a.ref_->pid == b.ref_->pid && a.ref_->node == b.ref_->node;
    }

private:
    std::shared_ptr<ElementRef> ref_;
};

// `AXUIElementCreateSystemWide`; nothing when it cannot be created.
std::optional<Element> create_system_wide();
// `AXUIElementCreateApplication`; nothing when it cannot be created.
std::optional<Element> create_application(Pid pid);

// `AXUIElementSetMessagingTimeout`: seconds > 0 sets it, 0 resets to the default, a negative value is
// IllegalArgument. Set on the system-wide element it becomes the process-wide default that every
// element without its own time-out uses.
AxError set_messaging_timeout(const Element& element, float seconds);

// Values of attributes, in the shape of the CoreFoundation types Accessibility answers with.
struct AxValue;
using AxArray = std::vector<AxValue>;
// CFString: UTF-16 code units, which may hold an unpaired surrogate.
struct AxString {
    std::u16string text;
    friend bool operator==(const AxString&, const AxString&) = default;
};
// CFAttributedString (only its plain string is modelled).
struct AxAttributedString {
    std::u16string text;
    friend bool operator==(const AxAttributedString&, const AxAttributedString&) = default;
};
// AXValue of the CFRange type: location and length in UTF-16 units.
struct AxRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    friend bool operator==(const AxRange&, const AxRange&) = default;
};
// CFNumber holding a floating-point value (integers are std::int64_t).
struct AxFloat {
    double value = 0;
    friend bool operator==(const AxFloat&, const AxFloat&) = default;
};
struct AxValue {
    std::variant<AxString, bool, std::int64_t, AxFloat, Element, AxRange, AxAttributedString, AxArray> v;
};

template <typename T>
using AxResult = std::expected<T, AxError>;

// `AXUIElementCopyAttributeValue`. A success without a value (a null out-parameter) is nullopt.
AxResult<std::optional<AxValue>> copy_attribute_value(const Element& element, std::string_view attribute);
// `AXUIElementCopyParameterizedAttributeValue`.
AxResult<std::optional<AxValue>> copy_parameterized_attribute_value(const Element& element,
                                                                     std::string_view attribute,
                                                                     const AxValue& parameter);
// `AXUIElementSetAttributeValue`.
AxError set_attribute_value(const Element& element, std::string_view attribute, const AxValue& value);
// `AXUIElementIsAttributeSettable`.
AxResult<bool> is_attribute_settable(const Element& element, std::string_view attribute);
// `AXUIElementCopyActionNames`: the value as the platform gives it (normally an array of strings; a
// success may also give nothing or another type).
AxResult<std::optional<AxValue>> copy_action_names(const Element& element);
// `AXUIElementGetPid`.
AxResult<Pid> get_pid(const Element& element);

}  // namespace kiv::platform::accessibility
