// Keyboard layouts of the simulated desktop: the tables of the layouts it knows (US, Dvorak, Dvorak with
// QWERTY under Command, Russian), the translation of a key code with Carbon modifier bits into the
// character it types (the core of UCKeyTranslate), the key that types a character, and the names of keys
// the control operations accept. Used by the simulated keyboard and its control operations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::platform::keyboard {

// Per key code: the character typed plain and with Shift (0: the key types nothing).
using Cells = std::array<std::array<char16_t, 2>, 128>;

// The bytes behind kTISPropertyUnicodeKeyLayoutData, as the simulation defines them.
struct UCKeyboardLayout {
    std::string_view id;
    Cells base{};
    bool has_command_layer = false;  // a layout that switches arrangement while Command is held
    Cells command{};
};

}  // namespace kiv::platform::keyboard

namespace kiv::platform::sim {

inline constexpr const char* kUsLayoutId = "com.apple.keylayout.US";
inline constexpr const char* kDvorakLayoutId = "com.apple.keylayout.Dvorak";
inline constexpr const char* kDvorakQwertyCommandLayoutId = "com.apple.keylayout.DVORAK-QWERTYCMD";
inline constexpr const char* kRussianLayoutId = "com.apple.keylayout.Russian";

// The layout with that input-source identifier; nullptr for one the simulation does not know.
const keyboard::UCKeyboardLayout* find_layout(std::string_view id);

// The one UTF-16 unit key `code` types in `layout` with the Carbon modifier bits `mods` (shifted right by
// 8, as UCKeyTranslate takes them); nothing for a key that types nothing.
std::optional<char16_t> translate(const keyboard::UCKeyboardLayout& layout, std::uint16_t code, std::uint32_t mods);

// CGEventFlags to Carbon modifier bits shifted right by 8.
std::uint32_t carbon_mods(std::uint64_t flags);

// The key that types `c` in `layout`, and whether it needs Shift; printable characters only (control
// characters and keys that type them are never answered). The lowest key code wins.
struct KeyForCharacter {
    std::uint16_t code = 0;
    bool shift = false;
};
std::optional<KeyForCharacter> key_for_character(const keyboard::UCKeyboardLayout& layout, char16_t c);

// The virtual key code of a key name: accelerator key names ("A", "7", "F13", "Space", "Enter", ";"),
// the modifier keys ("LeftCommand", "RightOption", "Fn", "CapsLock") and the modifier words "Command",
// "CommandOrControl", "Alt", "Option", "Shift", "Control" (their left keys). Letters and punctuation name
// the key at that position of the US layout.
std::optional<std::uint16_t> keycode_for_name(std::string_view name);

}  // namespace kiv::platform::sim
