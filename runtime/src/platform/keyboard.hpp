// Keyboard events and layouts, in the shape of CoreGraphics event taps and Carbon text input sources:
// one event bus that carries both the user's keys and the keys the program posts, taps that see every
// event first and answer pass or swallow, and the identifier of the current keyboard layout. Used by
// the hotkey tap and the paste shortcut.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kiv::platform::keyboard {

// CGEventType numbers.
enum class EventType : std::uint32_t {
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
};

// CGEventFlags masks.
inline constexpr std::uint64_t kFlagMaskAlphaShift = 0x10000;
inline constexpr std::uint64_t kFlagMaskShift = 0x20000;
inline constexpr std::uint64_t kFlagMaskControl = 0x40000;
inline constexpr std::uint64_t kFlagMaskAlternate = 0x80000;
inline constexpr std::uint64_t kFlagMaskCommand = 0x100000;
inline constexpr std::uint64_t kFlagMaskSecondaryFn = 0x800000;

struct KeyEvent {
    EventType type = EventType::KeyDown;
    std::uint16_t keycode = 0;      // kCGKeyboardEventKeycode
    std::uint64_t flags = 0;        // CGEventFlags
    bool autorepeat = false;        // kCGKeyboardEventAutorepeat
    std::int64_t source_user_data = 0;  // kCGEventSourceUserData: the poster's marker, 0 for the user's keys
    std::u16string unicode;         // CGEventKeyboardGetUnicodeString
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class TapAnswer { Pass, Swallow };

// A tap callback runs for every event on the bus, in the order the taps were added; the first
// Swallow ends the event's way (later taps and the frontmost application do not see it).
using TapCallback = std::function<TapAnswer(const KeyEvent&)>;
using TapId = std::uint64_t;

// `CGEventTapCreate` at the HID tap: nothing when the process may not observe input (Accessibility not
// granted). Once remove_event_tap has returned the callback is not running and will not run again
// (unless removed from inside its own call).
std::optional<TapId> add_event_tap(TapCallback callback);
void remove_event_tap(TapId id);

// `CGEventPost` at the HID tap: the event passes the taps and then reaches the frontmost application.
// False when the event could not be posted.
bool post_event(const KeyEvent& event);

// `kTISPropertyInputSourceID` of the current keyboard layout; nothing when there is none.
std::optional<std::string> current_layout_id();

}  // namespace kiv::platform::keyboard
