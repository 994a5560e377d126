// Log lines on standard error: "[kiv-runtime] text" or "[kiv-runtime][area] text".
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kiv {

// Writes one whole line (a line feed is appended) to standard error; concurrent lines never interleave.
// Control characters in the line are escaped (escape_control_chars in line_writer.hpp), so outside text
// can never start a line of its own. The line goes through one background writer; the caller waits
// for it only while standard error is being read (at most 50 ms), so a reader who stops reading never
// holds the caller up for long and a line logged just before the process exits is not lost.
void log_raw(std::string_view line);

template <typename... Args>
void log_line(fmt::format_string<Args...> f, Args&&... args) {
    log_raw(fmt::format("[kiv-runtime] {}", fmt::format(f, std::forward<Args>(args)...)));
}

// `area` is the bare tag, e.g. "phone-mic" gives "[kiv-runtime][phone-mic] ...".
template <typename... Args>
void log_area(std::string_view area, fmt::format_string<Args...> f, Args&&... args) {
    log_raw(fmt::format("[kiv-runtime][{}] {}", area, fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace kiv
