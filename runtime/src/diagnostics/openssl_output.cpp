/*
 * Scans the text one line at a time and returns the first value that looks like a version, so the
 * order of lines in the output decides which one wins.
 */
#include "diagnostics/openssl_output.hpp"

#include "support/text.hpp"

namespace kiv::diagnostics {

std::optional<std::string> parse_openssl_protocol(std::string_view output) {
    static constexpr std::string_view kLabels[] = {"Protocol version:", "Protocol  :", "Protocol:"};
    // Turns down values such as "(NONE)", so the scan goes on to later lines.
    auto usable = [](std::string_view v) {
        return v.size() >= 4 && (v.starts_with("TLSv") || v.starts_with("SSLv"));
    };
    while (!output.empty()) {
        const auto nl = output.find('\n');
        const std::string_view line = trim_unicode_whitespace(output.substr(0, nl));
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        for (auto label : kLabels) {
            if (!line.starts_with(label)) continue;
            const auto v = trim_unicode_whitespace(line.substr(label.size()));
            if (usable(v)) return std::string(v);
        }
        if (line.starts_with("New, ")) {
            // The search starts behind "New, ": in "New, TLSv1.3, Cipher" the comma is at 12 and
            // characters 5 to 11 are the value.
            const auto comma = line.find(',', 5);
            if (comma != std::string_view::npos) {
                const auto v = trim_unicode_whitespace(line.substr(5, comma - 5));
                if (usable(v)) return std::string(v);
            }
        }
    }
    return std::nullopt;
}

}  // namespace kiv::diagnostics
