// Wall-clock helpers: Unix epoch milliseconds and RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kiv {

// Milliseconds since 1970 of the system clock; 0 for a clock before 1970.
int64_t unix_ms(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// RFC 3339 text in UTC with nanoseconds, e.g. "2026-12-17T06:01:12.123456789Z".
std::string rfc3339(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace kiv
