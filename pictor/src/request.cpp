/*
 * Cuts a byte stream into lines and turns each line into a request, a refusal or nothing.
 * LineBuffer takes chunks through append, and next_line is then called until it returns nothing,
 * which keeps the buffer within its bound. parse_input_line takes each line from there, and UTF-8
 * is checked before anything is trimmed or split, because the decoder reads continuation bytes
 * without bounds checks.
 */
#include "request.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

namespace pictor {

namespace {

// Decodes one code point starting at text[pos] (text is valid UTF-8) and
// returns it with its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
    // four bytes. E3 80 80 starts as 3 and becomes 0x3000.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    }
    return {cp, len};
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

namespace {

// Bytes taken by the complete white-space characters at the start of `text`,
// which may hold invalid UTF-8 or end inside a character.
std::size_t leading_space_bytes(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[pos]);
        const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xC2 ? 0 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF5 ? 4 : 0;
        // Stops in front of a character whose last bytes have not arrived, so it is judged again
        // once more input is there.
        if (len == 0 || text.size() - pos < len || !is_valid_utf8(text.substr(pos, len))) break;
        if (!is_unicode_space(decode_at(text, pos).first)) break;
        pos += len;
    }
    return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t min;
        // C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            min = 0x10000;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if (!is_continuation(static_cast<unsigned char>(bytes[i + k]))) return false;
        }
        // Decoding is possible only now that the length and continuation bytes are checked. The
        // value test then refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates, and
        // F4 90 80 80, which gives 0x110000.
        const char32_t cp = decode_at(bytes, i).first;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [cp, len] = decode_at(text, begin);
        if (!is_unicode_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back from the last byte to the lead byte of its character: for "x" followed by E3
        // 80 80, from offset 3 to 1, where U+3000 is decoded and dropped.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        if (!is_unicode_space(decode_at(text, start).first)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Zero and negative numbers are returned as they are; render_icon refuses them later.
std::int64_t parse_size(std::string_view field) {
    std::string_view digits = field;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return default_icon_size;
    for (char c : digits) {
        if (c < '0' || c > '9') return default_icon_size;
    }
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t value = 0;
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    for (char c : digits) {
        const int d = c - '0';
        // Tests for overflow before it happens. With value at -922337203685477580, a digit 8 still
        // reaches the minimum exactly, while 9 gives the default.
        if (value < (min + d) / 10) return default_icon_size;
        value = value * 10 - d;
    }
    if (negative) return value;
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign counts
    // as out of range.
    if (value == min) return default_icon_size;
    return -value;
}

ParsedLine parse_request_line(std::string_view line) {
    if (!is_valid_utf8(line)) return IgnoredLine{};
    // Trimming the whole line also removes the carriage return of a CRLF ending, but a tab at
    // either end goes too: "a<TAB>b<TAB>" is left with two fields and is refused. Inner fields
    // keep their spaces, so a size of " 24" becomes the default.
    const std::string_view trimmed = trim_unicode_space(line);
    if (trimmed.empty()) return IgnoredLine{};

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = trimmed.find('\t', start);
        if (tab == std::string_view::npos) {
            parts.push_back(trimmed.substr(start));
            break;
        }
        parts.push_back(trimmed.substr(start, tab - start));
        start = tab + 1;
    }
    if (parts.size() != 3) return BadRequest{std::string(trimmed)};
    return IconRequest{std::string(parts[0]), std::string(parts[1]), parse_size(parts[2])};
}

ParsedLine parse_input_line(const InputLine& line) {
    if (!line.cut) return parse_request_line(line.bytes);
    // The cut may fall inside a character: drop its leading bytes.
    std::string_view kept = line.bytes;
    // A cut character leaves at most three stray bytes. If the text is still invalid after the
    // loop, the fault lies further in and the line is ignored.
    for (int partial = 0; partial < 4 && !kept.empty(); ++partial) {
        if (is_valid_utf8(kept)) break;
        kept.remove_suffix(1);
    }
    if (!is_valid_utf8(kept)) return IgnoredLine{};
    const std::string_view trimmed = trim_unicode_space(kept);
    if (trimmed.empty()) return IgnoredLine{};
    return BadRequest{std::string(trimmed)};
}

void LineBuffer::append(std::string_view chunk) {
    // Delivered lines are erased once per chunk rather than one by one. scanned_ is never behind
    // consumed_, so the subtraction cannot wrap.
    if (consumed_ > 0) {
        buffer_.erase(0, consumed_);
        scanned_ -= consumed_;
        consumed_ = 0;
    }
    if (skipping_) {
        const std::size_t lf = chunk.find('\n');
        if (lf == std::string_view::npos) return;
        skipping_ = false;
        chunk.remove_prefix(lf + 1);
    }
    buffer_.append(chunk);
}

std::optional<InputLine> LineBuffer::next_line() {
    // A cut line is handed out only after its line feed has come, and before anything in buffer_,
    // which by then holds later input.
    if (cut_prefix_ && !skipping_) {
        InputLine line{std::move(*cut_prefix_), true};
        // Moving the string out leaves the optional engaged; without the reset the same line would
        // be returned again.
        cut_prefix_.reset();
        return line;
    }
    if (skipping_) return std::nullopt;
    const std::size_t lf = buffer_.find('\n', scanned_);
    if (lf == std::string::npos) {
        scanned_ = buffer_.size();
        if (buffer_.size() - consumed_ > max_line_bytes) {
            // White space before the line's first character is trimmed away
            // in any case: dropped as it comes, it never counts against the
            // limit, so only the line's content can make it over-long.
            const std::size_t blank = leading_space_bytes(std::string_view(buffer_).substr(consumed_));
            buffer_.erase(consumed_, blank);
            scanned_ = buffer_.size();
        }
        if (buffer_.size() - consumed_ > max_line_bytes) {
            // Keep the beginning for the reply and drop everything up to the
            // line feed that ends this line, whenever it comes.
            cut_prefix_ = buffer_.substr(consumed_, max_line_bytes);
            // No line feed follows consumed_, so this discards only delivered lines and the rest
            // of the over-long one.
            buffer_.clear();
            consumed_ = scanned_ = 0;
            skipping_ = true;
        }
        return std::nullopt;
    }
    std::size_t start = consumed_;
    std::size_t length = lf - consumed_;
    // A line can pass the limit and end within one chunk: 65000 bytes waiting plus a line feed
    // 2000 bytes into the next chunk make 67000. It is cut here at once, with nothing left to
    // skip.
    if (length > max_line_bytes) {
        const std::size_t blank = leading_space_bytes(std::string_view(buffer_).substr(start, length));
        start += blank;
        length -= blank;
    }
    InputLine line{buffer_.substr(start, std::min(length, max_line_bytes)), length > max_line_bytes};
    consumed_ = lf + 1;
    scanned_ = consumed_;
    return line;
}

}  // namespace pictor
