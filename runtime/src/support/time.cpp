/*
 * Turns a system-clock time point into epoch milliseconds or UTC text, both by way of a signed
 * nanosecond count since 1970.
 */
#include "support/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace kiv {

int64_t unix_ms(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns < 0) return 0;
    return ns / 1'000'000;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    long frac = static_cast<long>(ns % 1'000'000'000);
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns
    // gives second 0 and -1, corrected to second -1 and 999999999.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace kiv
