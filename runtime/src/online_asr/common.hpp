// Small shared pieces of the recognition client: clocks, the debug switch, the service's default host and
// the counters the uplink shares with the downlink and the handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/log.hpp"
#include "support/sync.hpp"

namespace kiv::online_asr {

// Host of the recognition service, used for the Host header when `ws_url` has none: a build setting
// (KIV_ASR_DEFAULT_HOST) that the environment variable KIV_ASR_HOST overrides.
std::string default_host();

// Current Unix time in ms; 0 before 1970.
std::uint64_t now_epoch_ms();

// KIV_ASR_DEBUG is "1" or, in any case, "true"; read on every call.
bool debug_enabled();

// Writes "[asr-debug] <text>".
template <typename... Args>
void asr_debug(fmt::format_string<Args...> f, Args&&... args) {
    log_raw(fmt::format("[asr-debug] {}", fmt::format(f, std::forward<Args>(args)...)));
}

// Counters and flags of one session's uplink.
struct UplinkShared {
    std::atomic<std::uint64_t> generated{0};    // PCM bytes of every produced frame
    std::atomic<std::uint64_t> overflowed{0};   // PCM bytes dropped from a full pre-roll
    std::atomic<std::uint64_t> sent_pcm{0};     // PCM bytes of frames that went out
    std::atomic<std::uint64_t> sent_wire{0};    // bytes of the binary messages written
    std::atomic<std::uint64_t> last_activity{0};  // ms since `start` of the last audio, ping or stop
    std::atomic<bool> stop_sent{false};
    // The stop frame's write is under way; `stop_settled` is notified when it is over, written or not.
    std::atomic<bool> stop_writing{false};
    rt::Notify stop_settled;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    std::uint64_t ms_since_start() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
    void touch() { last_activity.store(ms_since_start(), std::memory_order_relaxed); }
};

}  // namespace kiv::online_asr
