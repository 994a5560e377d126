// Transcript assembly, the close-code table and the polish-error normalisation of the downlink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "online_asr/types.hpp"

namespace kiv::online_asr {

// Error for a close code other than 1000.
OnlineAsrError close_code_to_error(std::uint16_t code, std::string_view reason);

// Number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view s);
// `a` not empty: at least half of `a`'s characters are a common prefix of `a` and `b`.
bool has_large_prefix_overlap(std::string_view a, std::string_view b);
void merge_final_text(std::string& committed, std::string_view partial, std::string_view final_text);
std::string build_partial_text(std::string_view committed, std::string_view partial);
std::string build_visible_text(std::string_view committed, std::string_view partial_text);
std::string resolve_final_text(std::string_view committed, std::string_view partial);

std::string normalize_polish_error_code(const std::optional<std::string>& raw_code, std::string_view message);
std::optional<std::string> normalize_polish_error_category(std::string_view code,
                                                           const std::optional<std::string>& raw_category);

// Polish text not given out yet: an incomplete UTF-8 sequence at the end waits for the next delta.
class PolishStreamBuffer {
public:
    PolishStreamBuffer() { buf_.reserve(128); }
    // Appends `text` and gives the longest valid UTF-8 prefix of the buffer (removed from it).
    std::string push(std::string_view text);
    void clear() { buf_.clear(); }

private:
    std::string buf_;
};

}  // namespace kiv::online_asr
