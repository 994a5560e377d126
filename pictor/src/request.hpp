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

// Longest request line kept; the rest of a longer line is read and dropped.
inline constexpr std::size_t max_line_bytes = 64 * 1024;

// One line without its line feed. A line longer than max_line_bytes is `cut`:
// `bytes` then holds only its first max_line_bytes bytes.
struct InputLine {
    std::string bytes;
    bool cut = false;

    bool operator==(const InputLine&) const = default;
};

// A line as read: a whole line is parsed as a request; a cut line is refused
// as a bad request carrying its kept beginning (without a partial character
// at the cut), or ignored when that beginning is invalid UTF-8 or blank.
ParsedLine parse_input_line(const InputLine& line);

// Accumulates input chunks and hands out complete lines (without the line
// feed) in order. Bytes after the last line feed wait for more input. Holds
// at most max_line_bytes of one line plus the latest chunk.
class LineBuffer {
public:
    void append(std::string_view chunk);
    std::optional<InputLine> next_line();

private:
    std::string buffer_;
    std::size_t consumed_ = 0;
    // Bytes before this offset are known to hold no line feed, so a long line
    // arriving in many chunks is scanned once.
    std::size_t scanned_ = 0;
    // The kept beginning of an over-long line whose end has not come yet.
    std::optional<std::string> cut_prefix_;
    bool skipping_ = false;
};

}  // namespace pictor
