/*
 * Assembles the transcript from partial and final texts and maps close codes and polish errors to
 * uniform error values. While a session runs, `build_partial_text` cuts from a partial what is
 * already committed, `build_visible_text` joins the two, and `merge_final_text` updates the
 * committed text in place; `resolve_final_text` picks the text to keep at the end. These decisions
 * rest on two heuristics, a shared prefix of at least half the characters and a short-tail test,
 * both counted in characters and not bytes. `PolishStreamBuffer` separately keeps split UTF-8
 * sequences from being given out in pieces.
 */
#include "online_asr/transcript.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "support/text.hpp"

namespace kiv::online_asr {

namespace {

std::string trim_ascii_lower(std::string_view s) {
    std::string out(trim_unicode_whitespace(s));
    // The cast to unsigned char is required: `std::tolower` is undefined for negative values,
    // which bytes of non-ASCII text can be where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Length in bytes of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t seq_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Characters `a` and `b` have in common at their start, and the byte length of that prefix.
std::pair<std::size_t, std::size_t> common_prefix(std::string_view a, std::string_view b) {
    std::size_t chars = 0, i = 0;
    while (i < a.size() && i < b.size()) {
        // Compares whole sequences, so the byte length returned is a valid place to cut either
        // text. "é" (C3 A9) and "è" (C3 A8) share their first byte but count as no common
        // character.
        const std::size_t n = seq_len(static_cast<unsigned char>(a[i]));
        if (i + n > a.size() || i + n > b.size() || a.substr(i, n) != b.substr(i, n)) break;
        i += n;
        ++chars;
    }
    return {chars, i};
}

// The partial covers the other text plus a long head: the other is only a short tail of it.
bool short_tail_of(std::string_view longer, std::string_view tail) {
    if (longer.empty() || tail.empty() || !longer.ends_with(tail)) return false;
    const std::size_t p = char_count(longer), f = char_count(tail);
    // `f < p` comes first so that the unsigned subtraction cannot wrap. With 10 characters against
    // a tail of 3 the head is 7, which is above 3 and at least 5, so the test holds; with a tail
    // of 5 the head is 5, less than 7, and it fails.
    return f < p && p - f > 3 && p - f >= f + 2;
}

struct CloseRow {
    const char* code;
    const char* message;
    const char* category;
};

// The service's own reason, untrimmed, takes precedence over any fixed text. A null category in
// the row leaves the error's category unset.
OnlineAsrError from_row(const CloseRow& row, std::string_view reason, std::optional<std::string> message = {}) {
    OnlineAsrError e;
    e.code = row.code;
    e.message = !reason.empty() ? std::string(reason) : message ? *message : std::string(row.message);
    if (row.category) e.category = row.category;
    return e;
}

}  // namespace

OnlineAsrError close_code_to_error(std::uint16_t code, std::string_view reason) {
    switch (code) {
        case 4401:
            return from_row({"session_token_expired", "Session token expired or invalid", "auth"}, reason);
        // This one code covers several causes, told apart only by the reason text. Full sentences
        // must match exactly after trimming, including case and the final period; the
        // "email_not_verified" prefix and the "polish quota" search ignore case. The category
        // differs too: auth, quota or config.
        case 4403: {
            const std::string trimmed(trim_unicode_whitespace(reason));
            const std::string lower = trim_ascii_lower(reason);
            if (lower.starts_with("email_not_verified") || trimmed == "Email not verified.")
                return from_row({"email_not_verified", "Email not verified", "auth"}, reason);
            if (trimmed == "Daily polish quota is exhausted." || trimmed == "Monthly polish quota is exhausted.")
                return from_row({"polish_quota_exhausted", "", "quota"}, reason, trimmed);
            if (trimmed == "ASR session exceeded maximum length.")
                return from_row({"asr_session_max_length", "ASR session exceeded maximum length.", "quota"}, reason);
            if (trimmed == "Weekly voice word quota is exhausted.")
                return from_row({"voice_words_quota_exhausted", "", "quota"}, reason, trimmed);
            if (trimmed == "ASR session reached quota window boundary.")
                return from_row({"asr_quota_window_boundary", "ASR session reached quota window boundary.", "config"},
                                reason);
            // Catches other wordings, so "POLISH QUOTA used up" also yields
            // `polish_quota_exhausted`.
            if (lower.find("polish quota") != std::string::npos)
                return from_row({"polish_quota_exhausted", "", "quota"}, reason, trimmed);
            if (trimmed == "ASR quota exhausted." || trimmed == "Monthly ASR quota is exhausted." ||
                trimmed == "Daily ASR quota is exhausted.")
                return from_row({"asr_quota_exhausted", "", "quota"}, reason, trimmed);
            // Any other reason, an empty one included, ends here as a general quota error.
            return from_row({"quota_exhausted", "ASR quota exhausted or session timed out", "quota"}, reason);
        }
        case 4408:
            return from_row({"protocol_error", "Audio frame format error", "config"}, reason);
        case 4409:
            return from_row({"concurrent_limit", "Concurrent session limit exceeded", "rate-limit"}, reason);
        case 4410:
            return from_row({"warm_expired", "Warm ASR session expired", "connection"}, reason);
        case 1011:
            return from_row({"server_error", "Server internal error", "upstream"}, reason);
        default:
            return from_row({"unknown", "Unknown WebSocket close", nullptr}, reason);
    }
}

// Counts the bytes that are not UTF-8 continuation bytes: "aé" is 61 C3 A9, of which two count.
// The text is not validated.
std::size_t char_count(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The share is measured against `a` alone, so the order of arguments matters: "ab" against
// "abcdef" passes (4 >= 2), "abcdef" against "ab" does not (4 < 6).
bool has_large_prefix_overlap(std::string_view a, std::string_view b) {
    if (a.empty()) return false;
    return 2 * common_prefix(a, b).first >= char_count(a);
}

std::string build_partial_text(std::string_view committed, std::string_view partial) {
    if (committed.empty() || partial.empty()) return std::string(partial);
    if (partial.starts_with(committed)) return std::string(partial.substr(committed.size()));
    // The partial restates the committed text with small changes and goes on. For "abcd" and
    // "abXdef" the common prefix is 2 of 4 characters, so "Xdef" is returned. Without enough
    // overlap the partial counts as new speech and is returned whole.
    if (char_count(committed) < char_count(partial) && has_large_prefix_overlap(committed, partial))
        return std::string(partial.substr(common_prefix(committed, partial).second));
    return std::string(partial);
}

std::string build_visible_text(std::string_view committed, std::string_view partial_text) {
    std::string out(committed);
    out += partial_text;
    return out;
}

void merge_final_text(std::string& committed, std::string_view partial, std::string_view final_text) {
    if (!partial.empty() && !final_text.empty() && short_tail_of(partial, final_text)) {
        if (committed.empty() || partial.starts_with(committed) || has_large_prefix_overlap(committed, partial)) {
            committed = std::string(partial);
            return;
        }
    } else if (committed.empty()) {
        committed = std::string(final_text);
        return;
    }
    // Enough overlap means the final restates the committed text, so it replaces it unless it is
    // shorter: "abcd" becomes "abXY" with the final "abXY" but stays with "abc". Otherwise the
    // final is a new segment and is appended with no separator added.
    if (has_large_prefix_overlap(committed, final_text)) {
        if (char_count(final_text) >= char_count(committed)) committed = std::string(final_text);
    } else {
        committed += final_text;
    }
}

std::string resolve_final_text(std::string_view committed, std::string_view partial) {
    if (committed.empty()) return std::string(partial);
    if (partial.empty()) return std::string(committed);
    // The committed text is only the end of the partial, so the prefix tests below would miss that
    // the partial contains it.
    if (partial.size() >= committed.size() && short_tail_of(partial, committed)) return std::string(partial);
    if (partial.starts_with(committed)) return std::string(partial);
    // The partial wins here only if it is longer and shares at least half of the committed text:
    // against "abcd", "abXdef" is chosen but "abX" is not.
    if (char_count(committed) >= char_count(partial) || !has_large_prefix_overlap(committed, partial))
        return std::string(committed);
    return std::string(partial);
}

// The known message decides before any code that was sent, since `normalize_polish_error_category`
// depends on the resulting name. A code of nothing but whitespace counts as absent.
std::string normalize_polish_error_code(const std::optional<std::string>& raw_code, std::string_view message) {
    if (message.find("No effective speech content was detected in the transcript.") != std::string_view::npos)
        return "polish_no_effective_content";
    if (raw_code) {
        std::string_view t = trim_unicode_whitespace(*raw_code);
        if (!t.empty()) return std::string(t);
    }
    return "polish_error";
}

// Expects the code after normalisation. A non-blank category that was sent wins; otherwise only
// the no-content error gets a default.
std::optional<std::string> normalize_polish_error_category(std::string_view code,
                                                           const std::optional<std::string>& raw_category) {
    if (raw_category) {
        std::string_view t = trim_unicode_whitespace(*raw_category);
        if (!t.empty()) return std::string(t);
    }
    if (code == "polish_no_effective_content") return std::string("config");
    return std::nullopt;
}

std::string PolishStreamBuffer::push(std::string_view text) {
    buf_.append(text);
    // Longest valid UTF-8 prefix.
    std::size_t i = 0;
    while (i < buf_.size()) {
        const auto lead = static_cast<unsigned char>(buf_[i]);
        std::size_t n = seq_len(lead);
        if (n == 1 && lead >= 0x80) break;
        // The sequence is not complete yet. If "é" arrives split, pushing 61 C3 returns "a" and
        // keeps C3; pushing A9 next returns "é".
        if (i + n > buf_.size()) break;
        if (!is_valid_utf8(std::string_view(buf_).substr(i, n))) break;
        i += n;
    }
    std::string out = buf_.substr(0, i);
    // Removes exactly what is returned, so no byte is given out twice and the rest stays in front
    // of the next delta.
    buf_.erase(0, i);
    return out;
}

}  // namespace kiv::online_asr

namespace kiv::online_asr {

nlohmann::ordered_json OnlineAsrError::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = code;
    j["message"] = message;
    if (category) j["category"] = *category;
    // Going through text converts between the two JSON types. The `replace` handler substitutes
    // invalid UTF-8 in the details, where the default handler would throw.
    if (details) j["details"] = nlohmann::ordered_json::parse(details->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return j;
}

}  // namespace kiv::online_asr
