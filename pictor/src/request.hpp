// Request lines of the icon renderer: splitting the byte stream from standard
// input into lines and turning one line into a request, a refusal or nothing.
// Used by the main loop, the unit tests and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pictor {

// Edge length used when the size field is missing or not a number.
inline constexpr std::int64_t default_icon_size = 128;

struct IconRequest {
    std::string source;
    std::string output;
    std::int64_t size = default_icon_size;

    bool operator==(const IconRequest&) const = default;
};

// A line that does not have exactly three tab-separated fields; carries the
// trimmed line for the reply.
struct BadRequest {
    std::string trimmed_line;

    bool operator==(const BadRequest&) const = default;
};

// A line that gets no reply at all (invalid UTF-8 or only white space).
struct IgnoredLine {
    bool operator==(const IgnoredLine&) const = default;
};

using ParsedLine = std::variant<IgnoredLine, BadRequest, IconRequest>;

bool is_valid_utf8(std::string_view bytes);

// Removes Unicode white space and line breaks (categories Zs, Zl, Zp, U+0009
// to U+000D and U+0085) from both ends. The input must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// A decimal integer with an optional sign and nothing else, within the 64-bit
// signed range; anything else gives the default size.
std::int64_t parse_size(std::string_view field);

// One line without its line feed.
ParsedLine parse_request_line(std::string_view line);

// Accumulates input chunks and hands out complete lines (without the line
// feed) in order. Bytes after the last line feed wait for more input.
class LineBuffer {
public:
    void append(std::string_view chunk);
    std::optional<std::string> next_line();

private:
    std::string buffer_;
    std::size_t consumed_ = 0;
    // Bytes before this offset are known to hold no line feed, so a long line
    // arriving in many chunks is scanned once.
    std::size_t scanned_ = 0;
};

}  // namespace pictor
