// Accessibility, in the shape of the ApplicationServices AXUIElement API: the trust check, element
// handles (system-wide, application, UI element), messaging time-outs, and the AXError codes with the
// platform's own numbers. Used by start-up (the process-wide messaging time-out), the foreground
// tracker, targeting and the context reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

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

}  // namespace kiv::platform::accessibility
