#include "hotkey/keycode.hpp"

namespace kiv::hotkey {

namespace {

struct KeyNames {
    std::string_view canonical;
    std::string_view variant;
};

constexpr std::array<KeyNames, kKeyCodeCount> kKeyNames = {{
    {"A", "A"}, {"B", "B"}, {"C", "C"}, {"D", "D"}, {"E", "E"}, {"F", "F"}, {"G", "G"}, {"H", "H"},
    {"I", "I"}, {"J", "J"}, {"K", "K"}, {"L", "L"}, {"M", "M"}, {"N", "N"}, {"O", "O"}, {"P", "P"},
    {"Q", "Q"}, {"R", "R"}, {"S", "S"}, {"T", "T"}, {"U", "U"}, {"V", "V"}, {"W", "W"}, {"X", "X"},
    {"Y", "Y"}, {"Z", "Z"},
    {"0", "Digit0"}, {"1", "Digit1"}, {"2", "Digit2"}, {"3", "Digit3"}, {"4", "Digit4"},
    {"5", "Digit5"}, {"6", "Digit6"}, {"7", "Digit7"}, {"8", "Digit8"}, {"9", "Digit9"},
    {"F1", "F1"}, {"F2", "F2"}, {"F3", "F3"}, {"F4", "F4"}, {"F5", "F5"}, {"F6", "F6"},
    {"F7", "F7"}, {"F8", "F8"}, {"F9", "F9"}, {"F10", "F10"}, {"F11", "F11"}, {"F12", "F12"},
    {"F13", "F13"}, {"F14", "F14"}, {"F15", "F15"}, {"F16", "F16"}, {"F17", "F17"}, {"F18", "F18"},
    {"F19", "F19"}, {"F20", "F20"}, {"F21", "F21"}, {"F22", "F22"}, {"F23", "F23"}, {"F24", "F24"},
    {"Space", "Space"}, {"Enter", "Enter"}, {"Escape", "Escape"}, {"Tab", "Tab"},
    {"Backspace", "Backspace"}, {"Delete", "Delete"},
    {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"},
    {"Home", "Home"}, {"End", "End"}, {"PageUp", "PageUp"}, {"PageDown", "PageDown"},
    {";", "Semicolon"}, {",", "Comma"}, {".", "Period"}, {"/", "Slash"}, {"-", "Minus"}, {"=", "Equal"},
    {"[", "LeftBracket"}, {"]", "RightBracket"}, {"\\", "Backslash"}, {"`", "Backtick"}, {"'", "Quote"},
}};

constexpr std::array<std::string_view, kBareHotkeyCount> kBareNames = {
    "Fn", "LeftCommand", "RightCommand", "LeftOption", "RightOption",
    "LeftShift", "RightShift", "LeftControl", "RightControl",
};

template <typename E, size_t N>
constexpr std::array<E, N> enumerate() {
    std::array<E, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<E>(i);
    return out;
}

constexpr auto kAllKeys = enumerate<KeyCode, kKeyCodeCount>();

// macOS virtual key codes 0..126; -1 where the code names no key.
constexpr std::array<int8_t, 127> kVirtualKeys = [] {
    std::array<int8_t, 127> t{};
    for (auto& v : t) v = -1;
    auto set = [&t](uint32_t code, KeyCode k) { t[code] = static_cast<int8_t>(k); };
    using K = KeyCode;
    set(0x00, K::A); set(0x01, K::S); set(0x02, K::D); set(0x03, K::F); set(0x04, K::H);
    set(0x05, K::G); set(0x06, K::Z); set(0x07, K::X); set(0x08, K::C); set(0x09, K::V);
    set(0x0B, K::B); set(0x0C, K::Q); set(0x0D, K::W); set(0x0E, K::E); set(0x0F, K::R);
    set(0x10, K::Y); set(0x11, K::T); set(0x12, K::Digit1); set(0x13, K::Digit2); set(0x14, K::Digit3);
    set(0x15, K::Digit4); set(0x16, K::Digit6); set(0x17, K::Digit5); set(0x18, K::Equal); set(0x19, K::Digit9);
    set(0x1A, K::Digit7); set(0x1B, K::Minus); set(0x1C, K::Digit8); set(0x1D, K::Digit0);
    set(0x1E, K::RightBracket); set(0x1F, K::O); set(0x20, K::U); set(0x21, K::LeftBracket); set(0x22, K::I);
    set(0x23, K::P); set(0x24, K::Enter); set(0x25, K::L); set(0x26, K::J); set(0x27, K::Quote);
    set(0x28, K::K); set(0x29, K::Semicolon); set(0x2A, K::Backslash); set(0x2B, K::Comma); set(0x2C, K::Slash);
    set(0x2D, K::N); set(0x2E, K::M); set(0x2F, K::Period); set(0x30, K::Tab); set(0x31, K::Space);
    set(0x32, K::Backtick); set(0x33, K::Backspace); set(0x35, K::Escape);
    set(0x40, K::F17); set(0x4F, K::F18); set(0x50, K::F19); set(0x5A, K::F20);
    set(0x60, K::F5); set(0x61, K::F6); set(0x62, K::F7); set(0x63, K::F3); set(0x64, K::F8);
    set(0x65, K::F9); set(0x67, K::F11); set(0x69, K::F13); set(0x6A, K::F16); set(0x6B, K::F14);
    set(0x6D, K::F10); set(0x6F, K::F12); set(0x71, K::F15); set(0x73, K::Home); set(0x74, K::PageUp);
    set(0x75, K::Delete); set(0x76, K::F4); set(0x77, K::End); set(0x78, K::F2); set(0x79, K::PageDown);
    set(0x7A, K::F1); set(0x7B, K::Left); set(0x7C, K::Right); set(0x7D, K::Down); set(0x7E, K::Up);
    return t;
}();

}  // namespace

const std::array<KeyCode, kKeyCodeCount>& all_key_codes() { return kAllKeys; }

std::string_view canonical_name(KeyCode key) { return kKeyNames[static_cast<size_t>(key)].canonical; }

std::string_view variant_name(KeyCode key) { return kKeyNames[static_cast<size_t>(key)].variant; }

std::optional<KeyCode> key_code_from_canonical_name(std::string_view name) {
    // Longest canonical name is "Backspace" (9 bytes); anything longer cannot match.
    if (name.empty() || name.size() > 9) return std::nullopt;
    for (size_t i = 0; i < kKeyCodeCount; ++i)
        if (kKeyNames[i].canonical == name) return static_cast<KeyCode>(i);
    return std::nullopt;
}

std::string_view bare_name(BareHotkey key) { return kBareNames[static_cast<size_t>(key)]; }

std::optional<BareHotkey> bare_hotkey_from_name(std::string_view name) {
    for (size_t i = 0; i < kBareHotkeyCount; ++i)
        if (kBareNames[i] == name) return static_cast<BareHotkey>(i);
    return std::nullopt;
}

std::optional<BareHotkey> bare_hotkey_from_index(uint8_t index) {
    if (index >= kBareHotkeyCount) return std::nullopt;
    return static_cast<BareHotkey>(index);
}

std::optional<KeyCode> key_from_keycode(uint32_t keycode) {
    if (keycode >= kVirtualKeys.size() || kVirtualKeys[keycode] < 0) return std::nullopt;
    return static_cast<KeyCode>(kVirtualKeys[keycode]);
}

}  // namespace kiv::hotkey
