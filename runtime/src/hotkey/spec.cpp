/*
 * Converts between accelerator texts and HotkeySpec values. Writing and parsing share one modifier
 * table, so what to_canonical writes for modifiers is what parse_canonical accepts. The parser
 * tries a text without "+" as a bare modifier key, then as a plain key; otherwise it splits the
 * text, checks the modifiers in order and takes the last piece as the key.
 */
#include "hotkey/spec.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "support/text.hpp"

namespace kiv::hotkey {

namespace {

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

// Copies the input, so the error stays valid after the caller's text is gone.
ParseError mk_err(std::string_view input, std::string message) {
    return ParseError{std::string(input), std::move(message)};
}

}  // namespace

std::string debug_string(Modifiers m) { return fmt::format("Modifiers({})", m.bits); }

std::string HotkeySpec::to_canonical() const {
    if (const auto* bare = as_bare()) return std::string(bare_name(*bare));
    const auto& combo = std::get<Combination>(shape_);
    std::string out;
    // Table order decides output order: bits 5 with key A give "CommandOrControl+Shift+A".
    for (const auto& t : kModifierTokens) {
        if ((combo.modifiers.bits & t.bit) == 0) continue;
        out.append(t.name);
        out.push_back('+');
    }
    out.append(canonical_name(combo.key));
    return out;
}

ParseResult parse_canonical(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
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
    // "Alt+" splits into "Alt" and an empty piece, and "Alt++A" has one in the middle; both stop
    // here.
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
        // Bits must rise: "Alt+Shift+A" goes 2, then 4, and ends with 6, while "Shift+Alt+A" fails
        // because 2 is below 4. A repeat is caught above, so it gets its own message.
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
