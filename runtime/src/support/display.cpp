/*
 * Formats durations and texts for log lines. A duration is split by integer arithmetic into whole
 * and fraction, so no nanosecond is rounded away.
 */
#include "support/display.hpp"

#include <fmt/format.h>

namespace kiv {

namespace {

// integer part, fractional part with `frac_digits` digits (trailing zeros trimmed), unit
std::string with_fraction(uint64_t whole, uint64_t frac, int frac_digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
        // Padding keeps the leading zeros: 1050000 ns has the fraction 50000, padded to "050000"
        // and trimmed to "05", giving "1.05ms" and not "1.5ms".
        std::string f = fmt::format("{:0{}}", frac, frac_digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    out += unit;
    return out;
}

}  // namespace

std::string fmt_duration(std::chrono::nanoseconds d) {
    // Negative durations are clamped to zero and print as "0ns".
    uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

std::string debug_str(std::string_view s) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative below and get escaped;
    // they are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string debug_opt(const std::optional<std::string>& v) {
    // The quotes added by debug_str keep a text that reads None, shown as Some("None"), apart from
    // an absent value.
    return v ? "Some(" + debug_str(*v) + ")" : std::string("None");
}

}  // namespace kiv
