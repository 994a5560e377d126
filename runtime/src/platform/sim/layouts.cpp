/*
 * Holds the key tables of four layouts and answers lookups in both directions, from key to
 * character and from character or name to key. The layouts are built once, on first use, by
 * filling a US table and overwriting copies of it; after that they are only read. A caller gets a
 * layout from find_layout, turns event flags into modifier bits with carbon_mods and passes both
 * to translate. The reverse search calls translate for each candidate key, so the two directions
 * cannot disagree. Names are resolved by US position, whatever layout is in use.
 */
#include "platform/sim/layouts.hpp"

#include <span>
#include <utility>
#include <vector>

#include "platform/keyboard.hpp"

namespace kiv::platform::sim {

using namespace keyboard;

namespace {

// Tells whether Caps Lock affects a key. Lower-case ranges are enough, because translate asks
// about the plain character; 0x451 lies outside the Cyrillic range and is tested by itself.
bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= 0x430 && c <= 0x44F) || c == 0x451; }

// Overwrites the cell, which is how one layout is derived from another. Leaving out the shifted
// character, or giving 0, makes Shift change nothing: Return types the same character with and
// without it.
void set(Cells& cells, std::uint16_t code, char16_t plain, char16_t shifted = 0) {
    cells[code] = {plain, shifted ? shifted : plain};
}

// Keys whose output is the same in every layout.
void set_common(Cells& c) {
    set(c, kVkReturn, u'\r');
    set(c, kVkTab, u'\t');
    set(c, kVkSpace, u' ');
    set(c, kVkDelete, 0x08);
    set(c, kVkEscape, 0x1B);
    set(c, kVkForwardDelete, 0x7F);
    set(c, kVkLeftArrow, 0x1C);
    set(c, kVkRightArrow, 0x1D);
    set(c, kVkUpArrow, 0x1E);
    set(c, kVkDownArrow, 0x1F);
    set(c, 0x73, 0x01);  // Home
    set(c, 0x77, 0x04);  // End
    set(c, 0x74, 0x0B);  // Page Up
    set(c, 0x79, 0x0C);  // Page Down
    // These keys share one character, so they can be told apart by key code only.
    for (std::uint16_t f : {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F, 0x69, 0x6B, 0x71,
                            0x6A, 0x40, 0x4F, 0x50, 0x5A})
        set(c, f, 0x10);  // function keys
    // Keypad.
    const std::pair<std::uint16_t, char16_t> pad[] = {{0x52, u'0'}, {0x53, u'1'}, {0x54, u'2'}, {0x55, u'3'},
                                                      {0x56, u'4'}, {0x57, u'5'}, {0x58, u'6'}, {0x59, u'7'},
                                                      {0x5B, u'8'}, {0x5C, u'9'}, {0x41, u'.'}, {0x43, u'*'},
                                                      {0x45, u'+'}, {0x4B, u'/'}, {0x4E, u'-'}, {0x51, u'='},
                                                      {0x4C, 0x03}};
    // The keypad repeats characters of the main block. Its codes are higher, so key_for_character
    // meets it last: "*" in the US layout is found as Shift with 0x1C, not as keypad 0x43. In the
    // Russian layout "/" is left on the keypad alone, at 0x4B.
    for (auto [code, ch] : pad) set(c, code, ch);
}

// One key of a table. As the rows go through set, a shifted character of 0 would mean the same as
// the plain one.
struct Printable {
    std::uint16_t code;
    char16_t plain;
    char16_t shifted;
};

// The US (ANSI) arrangement; the names of the keys follow it.
constexpr Printable kUsKeys[] = {
    {0x00, u'a', u'A'}, {0x01, u's', u'S'}, {0x02, u'd', u'D'}, {0x03, u'f', u'F'}, {0x04, u'h', u'H'},
    {0x05, u'g', u'G'}, {0x06, u'z', u'Z'}, {0x07, u'x', u'X'}, {0x08, u'c', u'C'}, {0x09, u'v', u'V'},
    {0x0B, u'b', u'B'}, {0x0C, u'q', u'Q'}, {0x0D, u'w', u'W'}, {0x0E, u'e', u'E'}, {0x0F, u'r', u'R'},
    {0x10, u'y', u'Y'}, {0x11, u't', u'T'}, {0x12, u'1', u'!'}, {0x13, u'2', u'@'}, {0x14, u'3', u'#'},
    {0x15, u'4', u'$'}, {0x16, u'6', u'^'}, {0x17, u'5', u'%'}, {0x18, u'=', u'+'}, {0x19, u'9', u'('},
    {0x1A, u'7', u'&'}, {0x1B, u'-', u'_'}, {0x1C, u'8', u'*'}, {0x1D, u'0', u')'}, {0x1E, u']', u'}'},
    {0x1F, u'o', u'O'}, {0x20, u'u', u'U'}, {0x21, u'[', u'{'}, {0x22, u'i', u'I'}, {0x23, u'p', u'P'},
    {0x25, u'l', u'L'}, {0x26, u'j', u'J'}, {0x27, u'\'', u'"'}, {0x28, u'k', u'K'}, {0x29, u';', u':'},
    {0x2A, u'\\', u'|'}, {0x2B, u',', u'<'}, {0x2C, u'/', u'?'}, {0x2D, u'n', u'N'}, {0x2E, u'm', u'M'},
    {0x2F, u'.', u'>'}, {0x32, u'`', u'~'},
};

// Laid over a copy of the US cells, so keys missing here, such as the digits and the backslash,
// keep their US characters.
constexpr Printable kDvorakKeys[] = {
    {0x0C, u'\'', u'"'}, {0x0D, u',', u'<'}, {0x0E, u'.', u'>'}, {0x0F, u'p', u'P'}, {0x11, u'y', u'Y'},
    {0x10, u'f', u'F'},  {0x20, u'g', u'G'}, {0x22, u'c', u'C'}, {0x1F, u'r', u'R'}, {0x23, u'l', u'L'},
    {0x21, u'/', u'?'},  {0x1E, u'=', u'+'}, {0x00, u'a', u'A'}, {0x01, u'o', u'O'}, {0x02, u'e', u'E'},
    {0x03, u'u', u'U'},  {0x05, u'i', u'I'}, {0x04, u'd', u'D'}, {0x26, u'h', u'H'}, {0x28, u't', u'T'},
    {0x25, u'n', u'N'},  {0x29, u's', u'S'}, {0x27, u'-', u'_'}, {0x06, u';', u':'}, {0x07, u'q', u'Q'},
    {0x08, u'j', u'J'},  {0x09, u'k', u'K'}, {0x0B, u'x', u'X'}, {0x2D, u'b', u'B'}, {0x2E, u'm', u'M'},
    {0x2B, u'w', u'W'},  {0x2F, u'v', u'V'}, {0x2C, u'z', u'Z'}, {0x1B, u'[', u'{'}, {0x18, u']', u'}'},
};

// Lower-case Cyrillic letters by US position; the capital is 0x20 below (ё has its own).
constexpr std::pair<std::uint16_t, char16_t> kRussianLetters[] = {
    {0x0C, 0x439}, {0x0D, 0x446}, {0x0E, 0x443}, {0x0F, 0x43A}, {0x11, 0x435}, {0x10, 0x43D}, {0x20, 0x433},
    {0x22, 0x448}, {0x1F, 0x449}, {0x23, 0x437}, {0x21, 0x445}, {0x1E, 0x44A}, {0x00, 0x444}, {0x01, 0x44B},
    {0x02, 0x432}, {0x03, 0x430}, {0x05, 0x43F}, {0x04, 0x440}, {0x26, 0x43E}, {0x28, 0x43B}, {0x25, 0x434},
    {0x29, 0x436}, {0x27, 0x44D}, {0x06, 0x44F}, {0x07, 0x447}, {0x08, 0x441}, {0x09, 0x43C}, {0x0B, 0x438},
    {0x2D, 0x442}, {0x2E, 0x44C}, {0x2B, 0x431}, {0x2F, 0x44E},
};

// The array starts zeroed, and a plain character of 0 is what translate reads as a key that types
// nothing; the modifier keys stay that way.
Cells cells_from(std::span<const Printable> keys) {
    Cells c{};
    set_common(c);
    for (const auto& k : keys) set(c, k.code, k.plain, k.shifted);
    return c;
}

// The vector is filled inside the initialiser of a static, which runs once even when threads race
// for it, and is constant afterwards. The pointers find_layout gives out therefore stay valid;
// adding a layout later at run time could move the elements and break them.
const std::vector<UCKeyboardLayout>& layouts() {
    static const std::vector<UCKeyboardLayout> all = [] {
        std::vector<UCKeyboardLayout> v;
        const Cells us = cells_from(kUsKeys);
        v.push_back({kUsLayoutId, us, false, {}});
        Cells dvorak = us;
        for (const auto& k : kDvorakKeys) set(dvorak, k.code, k.plain, k.shifted);
        v.push_back({kDvorakLayoutId, dvorak, false, {}});
        // The US cells serve as the Command layer: key 0x0C types an apostrophe, but "q" while
        // Command is held.
        v.push_back({kDvorakQwertyCommandLayoutId, dvorak, true, us});
        Cells russian = us;
        // For example 0x439 gives the capital 0x419. The rule would turn 0x451 into 0x431, another
        // lower-case letter, so that key is set separately with both characters.
        for (auto [code, ch] : kRussianLetters) set(russian, code, ch, static_cast<char16_t>(ch - 0x20));
        set(russian, 0x2C, u'.', u',');
        set(russian, 0x32, 0x451, 0x401);
        v.push_back({kRussianLayoutId, russian, false, {}});
        return v;
    }();
    return all;
}

}  // namespace

// Compares the whole identifier, case included.
const UCKeyboardLayout* find_layout(std::string_view id) {
    for (const auto& l : layouts())
        if (l.id == id) return &l;
    return nullptr;
}

// UCKeyTranslate's core: at most one UTF-16 unit.
std::optional<char16_t> translate(const UCKeyboardLayout& l, std::uint16_t code, std::uint32_t mods) {
    // The tables have 128 cells; a higher code would index past them.
    if (code >= 128) return std::nullopt;
    const bool cmd = mods & (kCmdKey >> 8);
    const Cells& cells = cmd && l.has_command_layer ? l.command : l.base;
    const auto cell = cells[code];
    // The plain character decides alone: if it is 0, the key types nothing even with Shift.
    if (cell[0] == 0) return std::nullopt;
    const bool shift = mods & (kShiftKey >> 8);
    const bool caps = mods & (kAlphaLock >> 8);
    // Caps Lock picks the shifted character for letters only, so "a" becomes "A" while "1" stays
    // "1". Shift and Caps Lock together do not cancel out: the result is still "A".
    char16_t c = shift || (caps && is_letter(cell[0])) ? cell[1] : cell[0];
    // Control folds Latin letters of either case into control characters: "c" (0x63) and "C"
    // (0x43) both give 0x03. Other characters pass unchanged, Cyrillic letters included. The
    // Option bit is not looked at.
    if ((mods & (kControlKey >> 8)) && ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) c &= 0x1F;
    return c;
}

// Tests the flags one by one and drops those without a counterpart here. The result is already
// shifted, ready for translate.
std::uint32_t carbon_mods(std::uint64_t flags) {
    std::uint32_t m = 0;
    if (flags & kFlagMaskCommand) m |= kCmdKey >> 8;
    if (flags & kFlagMaskShift) m |= kShiftKey >> 8;
    if (flags & kFlagMaskAlphaShift) m |= kAlphaLock >> 8;
    if (flags & kFlagMaskAlternate) m |= kOptionKey >> 8;
    if (flags & kFlagMaskControl) m |= kControlKey >> 8;
    return m;
}

// Tries a key plain before trying it with Shift, so a space, which is the same in both, is
// answered without Shift. Command is not set, so the search covers the base layer only.
std::optional<KeyForCharacter> key_for_character(const UCKeyboardLayout& layout, char16_t c) {
    for (std::uint16_t k = 0; k < 128; ++k) {
        const char16_t plain = layout.base[k][0];
        // Skips keys whose plain character is a control character; otherwise 0x08 would be
        // answered with the Backspace key.
        if (plain == 0 || plain < 0x20 || plain == 0x7F) continue;
        if (translate(layout, k, 0) == c) return KeyForCharacter{k, false};
        if (translate(layout, k, kShiftKey >> 8) == c) return KeyForCharacter{k, true};
    }
    return std::nullopt;
}

// Searches the word names first, case included, so "space" finds nothing. "Backspace" and "Delete"
// are different keys: the second is the forward one.
std::optional<std::uint16_t> keycode_for_name(std::string_view name) {
    static const std::pair<std::string_view, std::uint16_t> kNames[] = {
        {"Space", kVkSpace}, {"Enter", kVkReturn}, {"Return", kVkReturn}, {"Escape", kVkEscape}, {"Tab", kVkTab},
        {"Backspace", kVkDelete}, {"Delete", kVkForwardDelete}, {"Up", kVkUpArrow}, {"Down", kVkDownArrow},
        {"Left", kVkLeftArrow}, {"Right", kVkRightArrow}, {"Home", 0x73}, {"End", 0x77}, {"PageUp", 0x74},
        {"PageDown", 0x79}, {"F1", 0x7A}, {"F2", 0x78}, {"F3", 0x63}, {"F4", 0x76}, {"F5", 0x60}, {"F6", 0x61},
        {"F7", 0x62}, {"F8", 0x64}, {"F9", 0x65}, {"F10", 0x6D}, {"F11", 0x67}, {"F12", 0x6F}, {"F13", 0x69},
        {"F14", 0x6B}, {"F15", 0x71}, {"F16", 0x6A}, {"F17", 0x40}, {"F18", 0x4F}, {"F19", 0x50}, {"F20", 0x5A},
        {"LeftCommand", kVkCommand}, {"RightCommand", kVkRightCommand}, {"LeftOption", kVkOption},
        {"RightOption", kVkRightOption}, {"LeftShift", kVkShift}, {"RightShift", kVkRightShift},
        {"LeftControl", kVkControl}, {"RightControl", kVkRightControl}, {"Fn", kVkFunction},
        {"CapsLock", kVkCapsLock}, {"Command", kVkCommand}, {"CommandOrControl", kVkCommand},
        {"Alt", kVkOption}, {"Option", kVkOption}, {"Shift", kVkShift}, {"Control", kVkControl},
    };
    for (auto [n, code] : kNames)
        if (n == name) return code;
    // One printable ASCII character: the US key that types it unshifted (letters in either case).
    if (name.size() == 1) {
        // The table is searched by its lower-case plain characters, so a capital is folded first:
        // "A" and "a" both give 0x00.
        char c = name[0];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Shifted characters are not matched: "/" gives 0x2C but "?" gives nothing. A space
        // character is not in this table either; it has to be named "Space".
        for (const auto& k : kUsKeys)
            if (k.plain == static_cast<char16_t>(c)) return k.code;
    }
    return std::nullopt;
}

}  // namespace kiv::platform::sim
