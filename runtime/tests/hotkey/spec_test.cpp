/*
 * Checks the key tables, the accelerator grammar and the list of reserved hotkeys. Canonical text
 * ties them together: parse_canonical reads it, to_canonical writes it, and the reserved list is
 * searched by exact text, so each hotkey needs exactly one spelling. Besides tables of chosen
 * cases, several tests walk every key code under every modifier set, which catches collisions and
 * gaps that single examples would miss. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hotkey/keycode.hpp"
#include "hotkey/spec.hpp"
#include "hotkey_blacklist.hpp"
#include "support/text.hpp"

namespace kiv::hotkey {
namespace {

// Pins both names of each key and their order. The canonical name is what accelerators use, such
// as "0" or ";", while the variant name spells the same key out as "Digit0" or "Semicolon".
TEST(HotkeyKeyCode, NamesInDeclarationOrder) {
    std::vector<std::string> canonical, variant;
    for (KeyCode k : all_key_codes()) {
        canonical.emplace_back(canonical_name(k));
        variant.emplace_back(variant_name(k));
    }
    const std::vector<std::string> want_canonical = {
        "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S",
        "T", "U", "V", "W", "X", "Y", "Z", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
        "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13", "F14", "F15",
        "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24", "Space", "Enter", "Escape", "Tab",
        "Backspace", "Delete", "Up", "Down", "Left", "Right", "Home", "End", "PageUp", "PageDown",
        ";", ",", ".", "/", "-", "=", "[", "]", "\\", "`", "'"};
    EXPECT_EQ(canonical, want_canonical);
    // 26 letters, 10 digits, 24 function keys, 14 named keys and 11 punctuation keys make 85. The
    // digits therefore start at index 26, and the punctuation at 26 + 10 + 24 + 14 = 74.
    ASSERT_EQ(variant.size(), 85u);
    EXPECT_EQ(variant[26], "Digit0");
    EXPECT_EQ(variant[35], "Digit9");
    const std::vector<std::string> tail(variant.begin() + 74, variant.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Semicolon", "Comma", "Period", "Slash", "Minus", "Equal",
                                              "LeftBracket", "RightBracket", "Backslash", "Backtick", "Quote"}));
    // Reading a canonical name must give back its key, which also rules out two keys sharing one
    // name.
    for (KeyCode k : all_key_codes()) EXPECT_EQ(key_code_from_canonical_name(canonical_name(k)), k);
}

// Lookup neither trims nor folds case, and it does not accept variant names. "Fn" is refused too,
// because it is a bare hotkey and a modifier but not a key.
TEST(HotkeyKeyCode, NameLookupIsExact) {
    for (const char* name : {"a", "space", "f1", "Digit0", "Semicolon", "F25", "F0", "", " A", "Fn", "SPACE"})
        EXPECT_EQ(key_code_from_canonical_name(name), std::nullopt) << name;
}

TEST(HotkeyKeyCode, BareHotkeysAndIndices) {
    std::vector<std::string> names;
    // Name and index must each lead back to the same bare hotkey, so both mappings are tested in
    // both directions.
    for (uint8_t i = 0; i < kBareHotkeyCount; ++i) {
        const auto b = bare_hotkey_from_index(i);
        ASSERT_TRUE(b) << int(i);
        names.emplace_back(bare_name(*b));
        EXPECT_EQ(bare_hotkey_from_name(bare_name(*b)), b);
        EXPECT_EQ(bare_index(*b), i);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Fn", "LeftCommand", "RightCommand", "LeftOption", "RightOption",
                                               "LeftShift", "RightShift", "LeftControl", "RightControl"}));
    // The nine names take indices 0 to 8, so 9 is the first one out of range and must give no
    // value.
    EXPECT_EQ(bare_hotkey_from_index(9), std::nullopt);
    EXPECT_EQ(bare_hotkey_from_name("fn"), std::nullopt);
}

TEST(HotkeyKeyCode, VirtualKeyCodes) {
    struct Case { uint32_t code; std::optional<KeyCode> key; };
    // The hardware codes follow no alphabetical or numeric order: 0x16 is 6 while 0x17 is 5.
    // Backspace and Delete are separate keys, at 0x33 and 0x75. Codes without a key, up to the
    // largest 32-bit value, give no result.
    const Case cases[] = {
        {0x00, KeyCode::A},      {0x01, KeyCode::S},         {0x0A, std::nullopt},     {0x12, KeyCode::Digit1},
        {0x16, KeyCode::Digit6}, {0x17, KeyCode::Digit5},    {0x1D, KeyCode::Digit0},  {0x24, KeyCode::Enter},
        {0x27, KeyCode::Quote},  {0x2A, KeyCode::Backslash}, {0x31, KeyCode::Space},   {0x32, KeyCode::Backtick},
        {0x33, KeyCode::Backspace}, {0x34, std::nullopt},    {0x35, KeyCode::Escape},  {0x36, std::nullopt},
        {0x3F, std::nullopt},    {0x40, KeyCode::F17},       {0x5A, KeyCode::F20},     {0x63, KeyCode::F3},
        {0x75, KeyCode::Delete}, {0x7A, KeyCode::F1},        {0x7E, KeyCode::Up},      {0x7F, std::nullopt},
        {0xFFFFFFFF, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key_from_keycode(c.code), c.key) << c.code;

    std::set<KeyCode> mapped;
    int count = 0;
    // Scans well past the highest mapped code in the table, so that a stray entry there would
    // change the count.
    for (uint32_t code = 0; code < 300; ++code)
        if (auto k = key_from_keycode(code)) {
            ++count;
            mapped.insert(*k);
        }
    // 81 is the 85 keys less F21 to F24, which have no code here. They can still be written in an
    // accelerator.
    EXPECT_EQ(count, 81);
    EXPECT_EQ(mapped.size(), 81u);  // no key has two codes
    for (KeyCode k : {KeyCode::F21, KeyCode::F22, KeyCode::F23, KeyCode::F24}) EXPECT_FALSE(mapped.contains(k));
}

TEST(HotkeySpec, ParsesCanonicalTexts) {
    using M = Modifiers;
    struct Case { const char* text; HotkeySpec spec; };
    // "Fn" alone is a bare hotkey, while in "Fn+F" it is a modifier. M{15} sets all four writable
    // modifier bits. In the last row the literal is split before "Fn" because F is a hexadecimal
    // digit and would otherwise be taken into the \x80 escape.
    const Case cases[] = {
        {"Fn", HotkeySpec::bare(BareHotkey::Fn)},
        {"RightControl", HotkeySpec::bare(BareHotkey::RightControl)},
        {"F", HotkeySpec::combination(KeyCode::F)},
        {"F1", HotkeySpec::combination(KeyCode::F1)},
        {"F24", HotkeySpec::combination(KeyCode::F24)},
        {"Fn+F", HotkeySpec::combination(KeyCode::F, M{M::kFn})},
        {"CommandOrControl+Shift+A", HotkeySpec::combination(KeyCode::A, M{M::kCommandOrControl | M::kShift})},
        {"Alt+Fn+Space", HotkeySpec::combination(KeyCode::Space, M{M::kAlt | M::kFn})},
        {"CommandOrControl+Alt+Shift+Fn+'", HotkeySpec::combination(KeyCode::Quote, M{15})},
        {"Shift+\\", HotkeySpec::combination(KeyCode::Backslash, M{M::kShift})},
        {" \t Alt+Space \n", HotkeySpec::combination(KeyCode::Space, M{M::kAlt})},
        {"\xE3\x80\x80" "Fn\xC2\xA0", HotkeySpec::bare(BareHotkey::Fn)},  // ideographic and no-break space
    };
    for (const auto& c : cases) {
        // The parser returns either a spec or an error, so success is asserted before the value is
        // read.
        auto r = parse_canonical(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
        EXPECT_EQ(*r, c.spec) << c.text;
    }
    // Surrounding white space is not kept, so writing a parsed spec gives the clean form.
    EXPECT_EQ(parse_canonical("  Alt+Space ")->to_canonical(), "Alt+Space");
}

TEST(HotkeySpec, RefusesWithExactMessages) {
    struct Case { std::string text; std::string message; };
    // Rows with two faults fix which one is reported. An empty token comes before unknown names
    // ("foo++bar"), a bad or misplaced modifier before a bad key ("Alt+Foo+zz", "Shift+Alt+zz"),
    // and a duplicate before wrong order ("Alt+Shift+Alt+A"). White space is trimmed only around
    // the whole text, so a blank next to a plus sign becomes part of the token and makes it
    // unknown.
    const Case cases[] = {
        {"", "empty"},
        {" \t\r\n\xE2\x80\xA8", "empty"},
        {"a", "unknown token \"a\""},
        {"  space ", "unknown token \"space\""},
        {"Command", "unknown token \"Command\""},
        {"CommandOrControl +A", "unknown or non-canonical modifier \"CommandOrControl \""},
        {"CommandOrControl+ A", "unknown key \" A\""},
        {"alt+A", "unknown or non-canonical modifier \"alt\""},
        {"Ctrl+A", "unknown or non-canonical modifier \"Ctrl\""},
        {"LeftCommand+A", "unknown or non-canonical modifier \"LeftCommand\""},
        {"Shift+Alt+A", "modifiers out of canonical order at \"Alt\""},
        {"Fn+CommandOrControl+A", "modifiers out of canonical order at \"CommandOrControl\""},
        {"Alt+Alt+A", "duplicate modifier \"Alt\""},
        {"Alt+Shift+Alt+A", "duplicate modifier \"Alt\""},
        {"Alt+Fn", "unknown key \"Fn\""},
        {"Alt+a", "unknown key \"a\""},
        {"Alt+Shift", "unknown key \"Shift\""},
        {"Alt+LeftShift", "unknown key \"LeftShift\""},
        {"A++", "malformed combo (empty token or leading/trailing +)"},
        {"+A", "malformed combo (empty token or leading/trailing +)"},
        {"Alt+", "malformed combo (empty token or leading/trailing +)"},
        {"+", "malformed combo (empty token or leading/trailing +)"},
        {"foo++bar", "malformed combo (empty token or leading/trailing +)"},
        {"Alt+Foo+A", "unknown or non-canonical modifier \"Foo\""},
        {"Alt+Foo+zz", "unknown or non-canonical modifier \"Foo\""},
        {"Shift+Alt+zz", "modifiers out of canonical order at \"Alt\""},
        {"A+B", "unknown or non-canonical modifier \"A\""},
    };
    for (const auto& c : cases) {
        auto r = parse_canonical(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
        EXPECT_EQ(r.error().input, c.text) << "the error keeps the untrimmed input";
    }
}

// Every valid accelerator: 9 bare keys plus 85 keys under each of the 16 modifier sets.
TEST(HotkeySpec, ExhaustiveRoundTrip) {
    // Collects every text written; two hotkeys with the same spelling would leave the set smaller
    // than the total checked at the end.
    std::set<std::string> texts;
    for (uint8_t i = 0; i < kBareHotkeyCount; ++i) {
        auto spec = HotkeySpec::bare(*bare_hotkey_from_index(i));
        texts.insert(spec.to_canonical());
        EXPECT_EQ(parse_canonical(spec.to_canonical()), spec);
    }
    for (KeyCode k : all_key_codes()) {
        // Four modifier bits can appear in the text, so the values 0 to 15 cover every set,
        // including none.
        for (uint32_t bits = 0; bits < 16; ++bits) {
            auto spec = HotkeySpec::combination(k, Modifiers{bits});
            std::string text = spec.to_canonical();
            texts.insert(text);
            // Parsing must accept what was just written and give an equal spec, so nothing is lost
            // or reordered in either direction.
            auto parsed = parse_canonical(text);
            ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
            EXPECT_EQ(*parsed, spec) << text;
            EXPECT_EQ(parse_canonical(" " + text + "\t"), spec) << text;
            // The physical Control bit and unknown bits are never written.
            EXPECT_EQ(HotkeySpec::combination(k, Modifiers{bits | Modifiers::kControl | 0x80000000u}).to_canonical(),
                      text);
        }
    }
    // 9 + 85 * 16 = 1369 distinct texts.
    EXPECT_EQ(texts.size(), 9u + 85u * 16u);
}

TEST(HotkeySpec, WritesCanonicalText) {
    using M = Modifiers;
    EXPECT_EQ(HotkeySpec::bare(BareHotkey::RightOption).to_canonical(), "RightOption");
    EXPECT_EQ(HotkeySpec::combination(KeyCode::A).to_canonical(), "A");
    // The bits are given as Shift then CommandOrControl, yet the text starts with
    // CommandOrControl: the output order is fixed, and the parser refuses any other.
    EXPECT_EQ(HotkeySpec::combination(KeyCode::A, M{M::kShift | M::kCommandOrControl}).to_canonical(),
              "CommandOrControl+Shift+A");
    EXPECT_EQ(HotkeySpec::combination(KeyCode::Space, M{M::kFn | M::kAlt}).to_canonical(), "Alt+Fn+Space");
    EXPECT_EQ(debug_string(M{5}), "Modifiers(5)");
}

TEST(HotkeySpec, TrimsUnicodeWhiteSpaceOnly) {
    // The bytes are U+205F and a vertical tab in front, U+1680 and U+0085 behind. Multi-byte
    // spaces are removed whole, and the blank between x and y stays because only the ends are
    // trimmed.
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x81\x9F\x0B x y\xE1\x9A\x80\xC2\x85"), "x y");
    // The literal is split because "a" is a hexadecimal digit and would be read as part of the
    // \x8B escape.
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
    // U+0085 and U+00A0 are white space as code points, but the single bytes 0x85 and 0xA0 are not
    // valid UTF-8 for them. Trimming therefore has to work on decoded characters, or it could cut
    // a longer character apart.
    EXPECT_EQ(trim_unicode_whitespace("\x85 a \xA0"), "\x85 a \xA0");              // stray continuation bytes stay
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

// A few rows of each kind: the lookup finds the exact text and answers its class and reason (the
// system rows' reasons join their label with a full-width colon).
TEST(HotkeyBlacklist, ClassifiesReservedRows) {
    using hotkey_blacklist::Class;
    const std::string colon = "\xEF\xBC\x9A";  // U+FF1A
    const std::string media = "macOS 系统媒体/亮度/音量控制";
    struct Case { std::string text; Class cls; std::string reason; };
    // System rows with a named function join label and reason with the colon, whereas the F1 and
    // F12 rows carry the media text alone. The Common class covers widely used shortcuts such as
    // select all.
    const Case cases[] = {
        {"Fn+Delete", Class::System, "macOS 系统功能" + colon + "向前删除"},
        {"Fn+Escape", Class::System, "macOS 系统功能" + colon + "听写/Siri"},
        {"Fn+F1", Class::System, media},
        {"Fn+F12", Class::System, media},
        {"CommandOrControl+A", Class::Common, "全选"},
        {"CommandOrControl+Space", Class::Common, "Spotlight / 输入法切换"},
    };
    for (const auto& c : cases) {
        auto got = hotkey_blacklist::classify(c.text);
        EXPECT_EQ(got.cls, c.cls) << c.text;
        EXPECT_EQ(got.reason, c.reason) << c.text;
    }
}

TEST(HotkeyBlacklist, OnlyExactTextsAreReserved) {
    // Every other valid accelerator is not reserved.
    int reserved = 0;
    // Goes through all 85 * 16 = 1360 combinations in canonical form. Bare hotkeys are outside
    // this loop; "Fn" is checked in the list below.
    for (KeyCode k : all_key_codes())
        for (uint32_t bits = 0; bits < 16; ++bits)
            if (hotkey_blacklist::classify(HotkeySpec::combination(k, Modifiers{bits}).to_canonical()).cls !=
                hotkey_blacklist::Class::NotReserved)
                ++reserved;
    // Adding or removing a reserved combination changes this number, so the list cannot grow or
    // shrink unnoticed.
    EXPECT_EQ(reserved, 33);
    // Near misses: F13 lies just past the reserved F12, and "fn+up" and " Fn+Up" differ from a
    // reserved text only in case or a leading blank. The lookup does no clean-up of its own, so
    // callers must pass canonical text or a reserved hotkey goes unrecognised.
    for (const char* text : {"Fn+F13", "CommandOrControl+Shift+S", "Alt+Tab", "CommandOrControl+Shift+C",
                             "fn+up", " Fn+Up", "Fn"}) {
        auto got = hotkey_blacklist::classify(text);
        EXPECT_EQ(got.cls, hotkey_blacklist::Class::NotReserved) << text;
        EXPECT_EQ(got.reason, "") << text;
    }
}

}  // namespace
}  // namespace kiv::hotkey
