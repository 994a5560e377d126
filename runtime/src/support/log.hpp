// Log lines on standard error: "[kiv-runtime] text" or "[kiv-runtime][area] text".
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kiv {

// Writes one whole line (a line feed is appended) to standard error; concurrent lines never interleave.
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
