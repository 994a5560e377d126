// Display helpers for log lines: durations, debug notation of texts and optional values.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Debug notation of a duration: "412.5ms", "3s", "850µs", "1.2s", "0ns".
std::string fmt_duration(std::chrono::nanoseconds d);

// Debug notation of a text: quoted, with \" \\ \n \r \t \0 and \u{..} escapes for other control characters.
std::string debug_str(std::string_view s);

// "Some(<debug>)" or "None".
std::string debug_opt(const std::optional<std::string>& v);
template <typename T>
std::string debug_opt_num(const std::optional<T>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace kiv
