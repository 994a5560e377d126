// Polling helpers of the binary tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kiv::test {

// Polls `check` every `step` until it holds (true) or `limit` has passed (false).
inline bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& check,
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace kiv::test
