// Shared pieces of the recognition tests: a runtime, captured event lines and sawtooth helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_asr_server.hpp"
#include "harness/test_runtime.hpp"
#include "online_asr/online_asr.hpp"
#include "support/json_out.hpp"
#include "support/runtime.hpp"

namespace kiv::online_asr::testing {

// Captures event lines while alive.
class EventCapture {
public:
    EventCapture() {
        set_event_line_sink([this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
        });
    }
    ~EventCapture() { set_event_line_sink(nullptr); }

    std::vector<nlohmann::json> events(std::string_view name = {}) {
        std::lock_guard lk(mu_);
        std::vector<nlohmann::json> out;
        for (const auto& l : lines_) {
            auto j = nlohmann::json::parse(l);
            if (name.empty() || j["event"] == name) out.push_back(j);
        }
        return out;
    }
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // Waits until at least `n` lines of event `name` were written; gives those written by then.
    std::vector<nlohmann::json> wait_events(std::string_view name, std::size_t n = 1,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto got = events(name);
            if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

using test::make_runtime;

// PCM16 little-endian values of a byte string.
inline std::vector<std::int16_t> pcm_values(const std::string& bytes) {
    std::vector<std::int16_t> v;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        v.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                              (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    return v;
}

inline OnlineAsrConfig config_for(const std::string& url, const std::string& sid) {
    OnlineAsrConfig c;
    c.session_token = "tok";
    c.ws_url = url;
    c.session_id = sid;
    return c;
}

// Waits for the session's outcome on the runtime.
inline std::optional<OnlineAsrResult> outcome(rt::Runtime& rt, OnlineAsrHandle& h,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto rx = std::move(*h.result_rx);
    h.result_rx.reset();
    auto r = rt.block_on(rt::with_timeout(timeout, rx.recv()));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
}

// Pushes `ms` of sawtooth starting at sample `first` in blocks of `block` samples.
inline std::size_t feed_sawtooth(WsTap& tap, std::size_t first, std::size_t count, std::size_t block = 160) {
    std::size_t off = 0;
    while (off < count) {
        const std::size_t n = std::min(block, count - off);
        tap.blocking_send(SamplesChunk{kiv::test::sawtooth_samples(first + off, n)});
        off += n;
    }
    return first + count;
}

}  // namespace kiv::online_asr::testing
