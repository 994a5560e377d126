// Values the keyboard event tap sends to the event-line pumps.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kiv::hotkey {

struct HotkeyPressed {
    std::string id;
};
struct HotkeyReleased {
    std::string id;
    uint64_t duration_ms = 0;
};
using HotkeyEvent = std::variant<HotkeyPressed, HotkeyReleased>;

// Bare modifier keys by index: 0 Fn, 1 LeftCommand, 2 RightCommand, 3 LeftOption, 4 RightOption,
// 5 LeftShift, 6 RightShift, 7 LeftControl, 8 RightControl.
struct ModifierDown {
    uint8_t bare_key = 0;
};
struct ModifierUp {
    uint8_t bare_key = 0;
};
struct RecordedAccelerator {
    std::string accelerator;
};
using HotkeyRecordedEvent = std::variant<ModifierDown, ModifierUp, RecordedAccelerator>;

enum class ObservedKey { Backspace, Delete, Left, Right, Home, End };
struct ObservedText {
    std::string text;
    friend bool operator==(const ObservedText&, const ObservedText&) = default;
};
using KeyboardObservedEvent = std::variant<ObservedText, ObservedKey>;

}  // namespace kiv::hotkey
