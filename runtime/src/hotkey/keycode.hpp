// The keys a hotkey is made of: the 85 keys a combination can end in and the nine modifier keys that can
// be hotkeys on their own, with their names in accelerator texts. Used by the accelerator parser and writer,
// the hotkey registry and the event tap (which maps macOS virtual key codes here).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::hotkey {

// Declaration order matters: it is the order of `all_key_codes()`.
enum class KeyCode : uint8_t {
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    Space, Enter, Escape, Tab, Backspace, Delete,
    Up, Down, Left, Right, Home, End, PageUp, PageDown,
    Semicolon, Comma, Period, Slash, Minus, Equal, LeftBracket, RightBracket, Backslash, Backtick, Quote,
};

inline constexpr size_t kKeyCodeCount = 85;

// Every key, in declaration order.
const std::array<KeyCode, kKeyCodeCount>& all_key_codes();

// The text used in accelerators: "A", "0", "F13", "Space", ";", "\\" ...
std::string_view canonical_name(KeyCode key);
// The enumerator's name ("A", "Digit0", "Semicolon"), for diagnostic output only.
std::string_view variant_name(KeyCode key);
// The key whose canonical name is exactly `name` (byte for byte, case-sensitive).
std::optional<KeyCode> key_code_from_canonical_name(std::string_view name);

// A modifier key used alone as a hotkey. The values are also the indices `events.hpp` carries.
enum class BareHotkey : uint8_t {
    Fn, LeftCommand, RightCommand, LeftOption, RightOption, LeftShift, RightShift, LeftControl, RightControl,
};

inline constexpr size_t kBareHotkeyCount = 9;

// Canonical and variant name are the same text ("Fn", "LeftCommand", ...).
std::string_view bare_name(BareHotkey key);
std::optional<BareHotkey> bare_hotkey_from_name(std::string_view name);
// From the index carried by `ModifierDown` / `ModifierUp`.
std::optional<BareHotkey> bare_hotkey_from_index(uint8_t index);
inline uint8_t bare_index(BareHotkey key) { return static_cast<uint8_t>(key); }

// The key of a macOS virtual key code, for the 81 codes that name one; F21 to F24 have no code.
std::optional<KeyCode> key_from_keycode(uint32_t keycode);

}  // namespace kiv::hotkey
