// Small text helpers: UTF-8 validation, Unicode white-space trim, UTF-8/UTF-16 conversion, base64,
// percent-decoding, ASCII case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

bool is_valid_utf8(std::string_view s);

// Trims Unicode white space (the White_Space property) from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view s);
bool is_unicode_whitespace(char32_t c);

// UTF-8 to UTF-16 (invalid sequences become U+FFFD) and back (unpaired surrogates become U+FFFD).
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding: standard alphabet, padding required, no white space, canonical trailing bits.
std::optional<std::string> base64_decode(std::string_view text);

// "%XX" becomes the byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view s);
// ASCII case-insensitive equality (header names, tokens).
bool iequals(std::string_view a, std::string_view b);
// Spaces and tabs trimmed from both ends (the optional white space around HTTP header values and list
// items).
std::string_view trim_ows(std::string_view s);

// Constant-time equality of two byte strings (time depends only on the lengths).
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace kiv
