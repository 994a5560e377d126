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

#include "online_asr/channel_core.hpp"
#include "online_asr/transport.hpp"

namespace kiv::online_asr::channel {

// Longest ping period (about 12 days); a longer one is cut to it.
inline constexpr std::uint64_t kMaxPingIntervalSec = 1u << 20;

struct Config {
    std::string session_token;  // seeds the token used for the next connection attempt
    std::string ws_url;         // complete ws:// or wss:// URL, used as given
    std::chrono::milliseconds ping_interval{1000};
    std::uint64_t reconnect_jitter_ms = 0;  // retry bound after close codes 4413 and 4429
    Options options;                        // timings and the random source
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

}  // namespace kiv::online_asr::channel
