// Shared pieces of the capture tests: the simulated audio hardware put back to its defaults around each
// test, captured event lines, and polling with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/world.hpp"
#include "support/json_out.hpp"

namespace kiv::capture_test {

// Polls `done` every millisecond until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

class EventLines {
public:
    EventLines() {
        set_event_line_sink([this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
        });
    }
    ~EventLines() { set_event_line_sink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    std::size_t count(std::string_view line) {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l == line;
        return n;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

class SimAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::sim::world().reset();
        // Buffers come ten times faster than real time.
        ASSERT_TRUE(platform::sim::world().audio().set_speed(10.0));
    }
    void TearDown() override { platform::sim::world().reset(); }
};

}  // namespace kiv::capture_test
