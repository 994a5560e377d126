// Accelerator texts: the one canonical text of every hotkey ("CommandOrControl+Shift+A", "Alt+Fn+Space",
// "F13", "RightOption") and the strict parser that accepts only that text. Used by the hotkey routes
// (parse, write back, classify), the registry (what an entry matches) and the event tap (recorded hotkeys).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hotkey/keycode.hpp"

namespace kiv::hotkey {

// Modifier bit set of a combination or of a key event.
struct Modifiers {
    static constexpr uint32_t kCommandOrControl = 1;  // Command, either side
    static constexpr uint32_t kAlt = 2;               // Option, either side
    static constexpr uint32_t kShift = 4;
    static constexpr uint32_t kFn = 8;
    // The physical Control key: set only from key events, never parsed and never written.
    static constexpr uint32_t kControl = 16;

    uint32_t bits = 0;

    constexpr bool contains(uint32_t bit) const { return (bits & bit) == bit && bit != 0; }
    friend constexpr bool operator==(Modifiers, Modifiers) = default;
};

// "Modifiers(5)"
std::string debug_string(Modifiers m);

struct Combination {
    KeyCode key{};
    Modifiers modifiers;
    friend bool operator==(const Combination&, const Combination&) = default;
};

// A parsed hotkey: a bare modifier key, or a key with a (possibly empty) modifier set.
class HotkeySpec {
public:
    static HotkeySpec bare(BareHotkey key) { return HotkeySpec(key); }
    static HotkeySpec combination(KeyCode key, Modifiers modifiers = {}) {
        return HotkeySpec(Combination{key, modifiers});
    }

    const BareHotkey* as_bare() const { return std::get_if<BareHotkey>(&shape_); }
    const Combination* as_combination() const { return std::get_if<Combination>(&shape_); }

    // The canonical accelerator text; modifier bits other than 1, 2, 4 and 8 are not written.
    std::string to_canonical() const;

    friend bool operator==(const HotkeySpec&, const HotkeySpec&) = default;

private:
    explicit HotkeySpec(std::variant<BareHotkey, Combination> s) : shape_(s) {}
    std::variant<BareHotkey, Combination> shape_;
};

// Why a text is not a canonical accelerator. Callers report `message` only.
struct ParseError {
    std::string input;    // the whole text as received, untrimmed
    std::string message;  // e.g. "unknown key \"a\""
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

using ParseResult = std::expected<HotkeySpec, ParseError>;

// Accepts exactly the canonical text, with surrounding Unicode white space allowed (trimmed with
// `trim_unicode_whitespace`); never throws on any input.
ParseResult parse_canonical(std::string_view text);

}  // namespace kiv::hotkey
