// The persistent channel: one long-lived connection to the recognition service that carries one
// recognition session at a time. A process-wide slot holds the open channel; its background task
// connects, serves the open socket and reconnects with a randomised back-off until the channel is
// closed or the server refuses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "online_asr/transport.hpp"

namespace kiv::online_asr::channel {

// Longest ping period (about 12 days); a longer one is cut to it.
inline constexpr std::uint64_t kMaxPingIntervalSec = 1u << 20;

struct Config {
    std::string session_token;  // seeds the token used for the next connection attempt
    std::string ws_url;         // complete ws:// or wss:// URL, used as given
    std::chrono::milliseconds ping_interval{1000};
    std::uint64_t reconnect_jitter_ms = 0;  // retry bound after close codes 4413 and 4429
};

// Numbered states of the channel, in order.
enum class StateKind : std::uint8_t {
    Connecting,
    Idle,
    Claimed,
    Started,
    Stopping,
    Cancelling,
    Disconnected,
    Rejected,
    Closed,
};

// Closes the current channel, then opens a new one in Connecting and starts its background task.
void open(Config config);
// Takes the channel out of the slot and stops it (a bound session's stream simply ends).
void close();
// Asks the channel to drop its connection and connect again soon (not when Rejected or Closed).
void reconnect();
// The token for the next connection attempt; the current connection keeps running.
void update_token(std::string token);

// True when a channel exists and is connecting or idle.
bool connecting_or_available();
// The state of the channel in the slot, if there is one.
std::optional<StateKind> current_state();

// Claims the idle channel for a session.
std::optional<ChannelSession> claim(const std::string& session_id);
// Claims once; otherwise waits until `deadline` for a connecting channel to become idle, and claims it.
boost::asio::awaitable<std::optional<ChannelSession>> claim_waiting(std::string session_id,
                                                                   std::chrono::steady_clock::time_point deadline);

// Close codes with which the server refuses the channel for good.
bool is_rejection(std::uint16_t code);
// Upper bound of the random retry delay after a failure with `code`, `attempt` failures since the last
// ready (500 ms doubling up to 30 s, or the jitter bound after 4413 and 4429).
std::uint64_t retry_bound_ms(std::uint16_t code, std::uint32_t attempt, std::uint64_t reconnect_jitter_ms);

// Waits of the channel; tests shorten them.
struct Timings {
    std::chrono::milliseconds ready_timeout{5000};
    std::chrono::milliseconds pong_timeout{10000};
    std::chrono::milliseconds ping_write_timeout{10000};
    std::chrono::milliseconds connect_timeout{10000};
};
void set_timings(Timings timings);
// Source of uniformly random fractions in [0, 1) for the back-off; nullptr restores the operating
// system's random source.
void set_random_source(std::function<double()> source);

// Makes the engine reach the channel through this module.
void install();

}  // namespace kiv::online_asr::channel
