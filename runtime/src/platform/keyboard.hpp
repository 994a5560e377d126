// Keyboard events, event taps, event sources, secure input and keyboard layouts, in the shape of
// CoreGraphics events and Carbon text input sources with UCKeyTranslate:
//  - one event bus carries the user's keys and the keys the program posts; every event passes the
//    event taps first (each answers pass or swallow), then reaches the frontmost application;
//  - an event tap is served on the run loop it was added to, like a CFMachPort source: the bus waits
//    for its answer, and a tap that answers too slowly is disabled and later told so
//    (`EventType::TapDisabledByTimeout`);
//  - the combined key state (which keys are down, which modifier flags are set);
//  - the current keyboard layout with its key translation (the key code that types a character).
// Used by the hotkey tap, the paste shortcut and the typing of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kiv::platform {
class RunLoop;
}

namespace kiv::platform::keyboard {

// CGEventType numbers.
enum class EventType : std::uint32_t {
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    TapDisabledByTimeout = 0xFFFFFFFE,
    TapDisabledByUserInput = 0xFFFFFFFF,
};

// CGEventMask and CGEventMaskBit.
using EventMask = std::uint64_t;
constexpr EventMask event_mask_bit(EventType t) {
    return static_cast<std::uint32_t>(t) < 64 ? (EventMask{1} << static_cast<std::uint32_t>(t)) : 0;
}

// CGEventFlags masks.
inline constexpr std::uint64_t kFlagMaskAlphaShift = 0x10000;
inline constexpr std::uint64_t kFlagMaskShift = 0x20000;
inline constexpr std::uint64_t kFlagMaskControl = 0x40000;
inline constexpr std::uint64_t kFlagMaskAlternate = 0x80000;
inline constexpr std::uint64_t kFlagMaskCommand = 0x100000;
inline constexpr std::uint64_t kFlagMaskSecondaryFn = 0x800000;

// Device-dependent flag bits: which modifier key of a pair is down.
inline constexpr std::uint64_t kDeviceLeftControl = 0x01;
inline constexpr std::uint64_t kDeviceLeftShift = 0x02;
inline constexpr std::uint64_t kDeviceRightShift = 0x04;
inline constexpr std::uint64_t kDeviceLeftCommand = 0x08;
inline constexpr std::uint64_t kDeviceRightCommand = 0x10;
inline constexpr std::uint64_t kDeviceLeftOption = 0x20;
inline constexpr std::uint64_t kDeviceRightOption = 0x40;
inline constexpr std::uint64_t kDeviceRightControl = 0x2000;

// Virtual key codes (kVK_*) of the keys whose position does not depend on the layout, and the two
// ANSI positions the shortcuts fall back to.
inline constexpr std::uint16_t kVkAnsiC = 0x08;
inline constexpr std::uint16_t kVkAnsiV = 0x09;
inline constexpr std::uint16_t kVkReturn = 0x24;
inline constexpr std::uint16_t kVkTab = 0x30;
inline constexpr std::uint16_t kVkSpace = 0x31;
inline constexpr std::uint16_t kVkDelete = 0x33;  // backspace
inline constexpr std::uint16_t kVkEscape = 0x35;
inline constexpr std::uint16_t kVkRightCommand = 0x36;
inline constexpr std::uint16_t kVkCommand = 0x37;
inline constexpr std::uint16_t kVkShift = 0x38;
inline constexpr std::uint16_t kVkCapsLock = 0x39;
inline constexpr std::uint16_t kVkOption = 0x3A;
inline constexpr std::uint16_t kVkControl = 0x3B;
inline constexpr std::uint16_t kVkRightShift = 0x3C;
inline constexpr std::uint16_t kVkRightOption = 0x3D;
inline constexpr std::uint16_t kVkRightControl = 0x3E;
inline constexpr std::uint16_t kVkFunction = 0x3F;
inline constexpr std::uint16_t kVkForwardDelete = 0x75;
inline constexpr std::uint16_t kVkLeftArrow = 0x7B;
inline constexpr std::uint16_t kVkRightArrow = 0x7C;
inline constexpr std::uint16_t kVkDownArrow = 0x7D;
inline constexpr std::uint16_t kVkUpArrow = 0x7E;

// One keyboard event (a CGEventRef of a keyboard type). The fields are the ones read and written with
// CGEventGet/SetIntegerValueField, CGEventGet/SetFlags and CGEventKeyboardGet/SetUnicodeString.
struct KeyEvent {
    EventType type = EventType::KeyDown;
    std::uint16_t keycode = 0;          // kCGKeyboardEventKeycode (field 9)
    std::uint64_t flags = 0;            // CGEventFlags
    bool autorepeat = false;            // kCGKeyboardEventAutorepeat (field 8)
    std::int64_t source_user_data = 0;  // kCGEventSourceUserData (field 42): the poster's marker, 0 for the user's keys
    std::u16string unicode;             // CGEventKeyboardGetUnicodeString (UTF-16)
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The value every keyboard event the runtime posts carries in its event-source user data
// (`KeyEvent::source_user_data`); the runtime's own event tap lets such events pass without looking at
// them.
inline constexpr std::int64_t kSyntheticEventMarker = 0x6B697631;  // "kiv1"

enum class TapAnswer { Pass, Swallow };

// The callback of an event tap: Pass hands the event on unchanged, Swallow ends its way (later taps and
// the application do not see it). The two tap-disabled notifications reach it as events of their type.
using TapCallback = std::function<TapAnswer(const KeyEvent&)>;

// ---- Event taps served on a run loop (CGEventTapCreate and its CFMachPort) -------------------------

class EventTap;
using EventTapRef = std::shared_ptr<EventTap>;

// `CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, mask, ...)`: an
// active tap that sees the events of `events_of_interest` before every tap created earlier. Nothing when
// the process may not observe input (Accessibility not granted). The tap is enabled but sees nothing
// until it is added to a run loop.
EventTapRef tap_create(EventMask events_of_interest, TapCallback callback);

// `CFMachPortCreateRunLoopSource` + `CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes)`: from now
// on the callback runs on the thread that runs `loop`. False when the source cannot be created.
bool tap_add_to_run_loop(const EventTapRef& tap, RunLoop& loop);

// `CGEventTapEnable` / `CGEventTapIsEnabled`.
void tap_enable(const EventTapRef& tap, bool enable);
bool tap_is_enabled(const EventTapRef& tap);

// `CFMachPortInvalidate`: the tap sees no more events; an event waiting for its answer passes. Must be
// called before the run loop it was added to goes away.
void tap_invalidate(const EventTapRef& tap);

// ---- Taps called on the posting thread (a listener without a run loop, for tests) --------------------

// A tap whose callback runs on the thread that posts the event, after every run-loop tap. Nothing
// without the Accessibility grant. Once remove_event_tap has returned the callback is not running and
// will not run again (unless removed from inside its own call).
using TapId = std::uint64_t;
std::optional<TapId> add_event_tap(TapCallback callback);
void remove_event_tap(TapId id);

// ---- Event sources, posting and key state -----------------------------------------------------------

// CGEventSourceStateID.
enum class SourceStateId : std::int32_t { Private = -1, CombinedSession = 0, HIDSystem = 1 };

class EventSource;
using EventSourceRef = std::shared_ptr<EventSource>;

// `CGEventSourceCreate`; nothing when it cannot be created.
EventSourceRef event_source_create(SourceStateId state);

// `CGEventCreateKeyboardEvent(source, keycode, key_down)`: a key-down or key-up event of that key code
// (a modifier key's code gives a FlagsChanged event), no flags, no text, user data 0; the caller sets
// the fields it needs (flags, `source_user_data`, `unicode`). Nothing when the event cannot be created.
std::optional<KeyEvent> create_keyboard_event(const EventSourceRef& source, std::uint16_t keycode, bool key_down);

// `CGEventPost(kCGHIDEventTap, event)`: the event passes the taps and then reaches the frontmost
// application. False when the event could not be posted.
bool post_event(const KeyEvent& event);

// `CGEventSourceFlagsState`: the modifier flags of the keys now down (generic masks, device bits and
// Caps Lock), for the HID and the combined session state; 0 for the private state.
std::uint64_t source_flags_state(SourceStateId state);

// `CGEventSourceKeyState`: whether the key with that code is down.
bool source_key_state(SourceStateId state, std::uint16_t keycode);

// `IsSecureEventInputEnabled`: while it is on, event taps receive no key-down and key-up events.
bool is_secure_event_input_enabled();

// ---- Text input sources and key translation ---------------------------------------------------------

class InputSource;  // TISInputSourceRef
using InputSourceRef = std::shared_ptr<const InputSource>;
struct UCKeyboardLayout;  // the bytes of kTISPropertyUnicodeKeyLayoutData, opaque

// `TISCopyCurrentKeyboardLayoutInputSource`; nothing when there is no current layout.
InputSourceRef copy_current_keyboard_layout_input_source();
// `TISCopyCurrentASCIICapableKeyboardLayoutInputSource`.
InputSourceRef copy_current_ascii_capable_keyboard_layout_input_source();
// `TISGetInputSourceProperty(source, kTISPropertyInputSourceID)`, e.g. "com.apple.keylayout.US".
std::optional<std::string> input_source_id(const InputSource& source);
// `TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData)` + `CFDataGetBytePtr`; nullptr
// when the source has no layout data.
const UCKeyboardLayout* unicode_key_layout_data(const InputSource& source);

// `LMGetKbdType`.
std::uint32_t lm_get_kbd_type();

// UCKeyTranslate arguments and results.
inline constexpr std::uint16_t kUCKeyActionDown = 0;
inline constexpr std::uint16_t kUCKeyActionUp = 1;
inline constexpr std::uint16_t kUCKeyActionAutoKey = 2;
inline constexpr std::uint16_t kUCKeyActionDisplay = 3;
inline constexpr std::uint32_t kUCKeyTranslateNoDeadKeysMask = 1;
// Carbon modifier bits (EventModifiers); UCKeyTranslate takes them shifted right by 8.
inline constexpr std::uint32_t kCmdKey = 0x100;
inline constexpr std::uint32_t kShiftKey = 0x200;
inline constexpr std::uint32_t kAlphaLock = 0x400;
inline constexpr std::uint32_t kOptionKey = 0x800;
inline constexpr std::uint32_t kControlKey = 0x1000;
inline constexpr std::int32_t kNoErr = 0;
inline constexpr std::int32_t kParamErr = -50;

// `UCKeyTranslate`: the text the key `virtual_key_code` produces with the modifiers
// `modifier_key_state` (Carbon modifier bits >> 8) in `layout`, written to `unicode_string` (at most
// `max_string_length` UTF-16 units; `*actual_string_length` is set to the count). Answers kNoErr, or
// kParamErr for a null layout or null output pointers. A key that produces nothing answers kNoErr with
// length 0.
std::int32_t uc_key_translate(const UCKeyboardLayout* layout, std::uint16_t virtual_key_code, std::uint16_t key_action,
                              std::uint32_t modifier_key_state, std::uint32_t keyboard_type,
                              std::uint32_t key_translate_options, std::uint32_t* dead_key_state,
                              std::size_t max_string_length, std::size_t* actual_string_length,
                              char16_t* unicode_string);

// The identifier of the current keyboard layout (shortcut for input_source_id of the current source).
std::optional<std::string> current_layout_id();

}  // namespace kiv::platform::keyboard
