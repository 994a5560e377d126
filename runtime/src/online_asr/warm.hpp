// Warm sockets: one connection to the recognition service opened ahead of a dictation, kept in a
// process-wide slot and looked after by a maintainer task until a session claims it, the shell drops it,
// a newer warm-up replaces it, it idles out or the connection is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "online_asr/transport.hpp"
#include "support/json_in.hpp"

namespace kiv::online_asr::warm {

// Body of POST /warm/up.
struct WarmUpRequest {
    std::string session_token;
    std::string ws_url;
    std::string language = "auto";
    bool server_ready_event = false;
    std::uint64_t server_ready_timeout_ms = 5000;
    bool opus_uplink = false;
    std::uint32_t sample_rate = 16000;
    std::uint16_t channels = 1;
    std::uint32_t frame_ms = 200;
};

// Body of POST /warm/drop.
struct WarmDropRequest {
    std::uint64_t warm_handle_id = 0;
};

// What a successful warm-up reports.
struct WarmUpReply {
    std::uint64_t id = 0;
    std::uint64_t ws_accepted_at = 0;
    std::optional<std::uint64_t> start_frame_sent_at;
    std::optional<std::uint64_t> server_ready_at;
    bool server_ready = false;
    bool opus = false;

    // {"warmHandleId","wsAcceptedAt","startFrameSentAt","serverReadyAt","serverReady","uplinkCodec"}.
    nlohmann::ordered_json to_json() const;
};

// Opens and (when asked) readies a connection and stores it in the slot, replacing the previous one.
// The error is the text of the 502 answer; the slot is unchanged then.
boost::asio::awaitable<std::expected<WarmUpReply, std::string>> warm_up(WarmUpRequest request);

// Stops and forgets the held connection when its id is `id`; otherwise does nothing.
boost::asio::awaitable<void> drop_warm(std::uint64_t id);

// Takes the held connection when its id is `id` and it is still live (waits at most the claim wait).
boost::asio::awaitable<std::optional<ClaimedWarmSession>> claim_warm(std::uint64_t id, WarmClaim claim);

// {"cursorContext"?, "scene_id"?, "type":"claim", "voiceUi"}, compact with sorted keys.
std::string build_claim_frame(const WarmClaim& claim);

// Waits of the warm sockets; tests shorten them.
struct Timings {
    std::chrono::milliseconds keep_alive{7000};
    std::chrono::milliseconds idle_limit{600000};
    std::chrono::milliseconds claim_wait{2000};
    std::chrono::milliseconds drop_wait{500};
};
void set_timings(Timings timings);

// Stops the held connection, whatever its id (the end of the process or of a test).
void discard();

}  // namespace kiv::online_asr::warm

template <>
struct kiv::json_in::Describe<kiv::online_asr::warm::WarmUpRequest> {
    using T = kiv::online_asr::warm::WarmUpRequest;
    static constexpr std::string_view name = "WarmUpHttpRequest";
    static constexpr auto fields = std::make_tuple(
        field("sessionToken", &T::session_token), field("wsUrl", &T::ws_url), field("language", &T::language, or_default),
        field("serverReadyEvent", &T::server_ready_event, or_default),
        field("serverReadyTimeoutMs", &T::server_ready_timeout_ms, or_default),
        field("opusUplink", &T::opus_uplink, or_default), field("sampleRate", &T::sample_rate, or_default),
        field("channels", &T::channels, or_default), field("frameMs", &T::frame_ms, or_default));
};

template <>
struct kiv::json_in::Describe<kiv::online_asr::warm::WarmDropRequest> {
    using T = kiv::online_asr::warm::WarmDropRequest;
    static constexpr std::string_view name = "WarmDropHttpRequest";
    static constexpr auto fields = std::make_tuple(field("warmHandleId", &T::warm_handle_id));
};
