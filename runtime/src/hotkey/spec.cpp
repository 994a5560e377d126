#include "hotkey/spec.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace kiv::hotkey {

namespace {

// UTF-8 encodings of the non-ASCII White_Space code points: U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. Lead bytes never occur as continuation bytes, so matching these
// byte sequences at either end of the text finds exactly the decoded white-space characters.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t white_space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_white_space(s.front())) return 1;
    for (auto ws : kWideWhiteSpace)
        if (s.starts_with(ws)) return ws.size();
    return 0;
}

size_t white_space_suffix(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_white_space(s.back())) return 1;
    for (auto ws : kWideWhiteSpace)
        if (s.ends_with(ws)) return ws.size();
    return 0;
}

struct ModifierToken {
    std::string_view name;
    uint32_t bit;
};

// Canonical order: ascending bit value.
constexpr std::array<ModifierToken, 4> kModifierTokens = {{
    {"CommandOrControl", Modifiers::kCommandOrControl},
    {"Alt", Modifiers::kAlt},
    {"Shift", Modifiers::kShift},
    {"Fn", Modifiers::kFn},
}};

std::optional<uint32_t> modifier_bit(std::string_view token) {
    for (const auto& t : kModifierTokens)
        if (t.name == token) return t.bit;
    return std::nullopt;
}

ParseError mk_err(std::string_view input, std::string message) {
    return ParseError{std::string(input), std::move(message)};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (size_t n = white_space_prefix(text)) text.remove_prefix(n);
    while (size_t n = white_space_suffix(text)) text.remove_suffix(n);
    return text;
}

std::string debug_string(Modifiers m) { return fmt::format("Modifiers({})", m.bits); }

std::string HotkeySpec::to_canonical() const {
    if (const auto* bare = as_bare()) return std::string(bare_name(*bare));
    const auto& combo = std::get<Combination>(shape_);
    std::string out;
    for (const auto& t : kModifierTokens) {
        if ((combo.modifiers.bits & t.bit) == 0) continue;
        out.append(t.name);
        out.push_back('+');
    }
    out.append(canonical_name(combo.key));
    return out;
}

ParseResult parse_canonical(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::unexpected(mk_err(text, "empty"));

    if (trimmed.find('+') == std::string_view::npos) {
        if (auto bare = bare_hotkey_from_name(trimmed)) return HotkeySpec::bare(*bare);
        if (auto key = key_code_from_canonical_name(trimmed)) return HotkeySpec::combination(*key);
        return std::unexpected(mk_err(text, fmt::format("unknown token \"{}\"", trimmed)));
    }

    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
        size_t plus = trimmed.find('+', start);
        pieces.push_back(trimmed.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (auto piece : pieces)
        if (piece.empty())
            return std::unexpected(mk_err(text, "malformed combo (empty token or leading/trailing +)"));

    uint32_t bits = 0;
    uint32_t previous = 0;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        const auto piece = pieces[i];
        auto bit = modifier_bit(piece);
        if (!bit) return std::unexpected(mk_err(text, fmt::format("unknown or non-canonical modifier \"{}\"", piece)));
        if (bits & *bit) return std::unexpected(mk_err(text, fmt::format("duplicate modifier \"{}\"", piece)));
        if (*bit <= previous)
            return std::unexpected(mk_err(text, fmt::format("modifiers out of canonical order at \"{}\"", piece)));
        bits |= *bit;
        previous = *bit;
    }

    const auto last = pieces.back();
    auto key = key_code_from_canonical_name(last);
    if (!key) return std::unexpected(mk_err(text, fmt::format("unknown key \"{}\"", last)));
    return HotkeySpec::combination(*key, Modifiers{bits});
}

}  // namespace kiv::hotkey
