// Per-session hand-over of captured audio to recognition: keeps the last 8 s until a recognition session
// is attached, then forwards every block; carries the stop (or the end marker) and waits for the outcome.
// Also the start of recognition for a dictation session.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "online_asr/engine.hpp"
#include "online_asr/types.hpp"
#include "support/json_in.hpp"

namespace kiv::online_asr {

// JSON body of the attach route and the `onlineAsr` member of the session start.
struct OnlineAsrStartInput {
    std::optional<std::string> language;
    std::string session_token;
    std::string ws_url;
    std::uint32_t sample_rate = 16000;
    std::uint16_t channels = 1;
    std::uint32_t frame_ms = 200;
    std::optional<std::uint64_t> warm_handle_id;
    bool channel = false;
    bool server_ready_event = false;
    std::optional<std::uint64_t> server_ready_timeout_ms;
    bool opus_uplink = false;
    std::optional<std::string> scene_id;
    std::optional<std::string> voice_ui;
};

// Bounds of the uplink format that a request may ask for. Above them a session would allocate absurdly
// (the reframer holds two frames, the pre-roll 8 s at the target format): 384 kHz is the highest rate
// audio interfaces offer, 8 channels a 7.1 layout, 10 s the longest sensible frame, and 8 MiB bounds the
// frame the three make together.
inline constexpr std::uint32_t kMaxUplinkSampleRate = 384000;
inline constexpr std::uint16_t kMaxUplinkChannels = 8;
inline constexpr std::uint32_t kMaxUplinkFrameMs = 10000;
inline constexpr std::uint64_t kMaxUplinkFrameBytes = 8u << 20;

// The names under which a request gives the uplink format, for the refusal texts.
struct UplinkFormatNames {
    std::string_view sample_rate = "sampleRate";
    std::string_view channels = "channels";
    std::string_view frame_ms = "frameMs";
};

// The one check of a requested uplink format (session start, attach and replay): each value above 0 and
// within its bound, and a frame that holds at least one whole sample and at most the frame bound. The
// text names the member and is the 4xx reason for the request.
Status validate_uplink_format(std::uint32_t sample_rate, std::uint16_t channels, std::uint32_t frame_ms,
                              const UplinkFormatNames& names);
Status validate_start_input(const OnlineAsrStartInput& input);

// One of the 26 language codes, else "auto".
std::string normalize_language(std::string_view language);

class OnlineAsrAudioBridge {
public:
    enum class AttachResult { Attached, AlreadyAttached, QueueClosed, LockPoisoned };
    enum class WaitError { ReplyClosed, DeadlinePassed };

    // `sample_rate` × `channels` × 8 samples are kept before attach (at least 1).
    OnlineAsrAudioBridge(std::uint32_t sample_rate, std::uint16_t channels);

    // From the capture callbacks: never waits for the consumer.
    void push(std::span<const float> samples);
    void push(Pcm16Chunk frame);

    boost::asio::awaitable<AttachResult> attach_sender(WsTap sender);

    // The cancel path: the end marker, if there is room; nothing before attach.
    void send_end();
    // Queues the stop, waiting for room.
    boost::asio::awaitable<void> send_stop(StopChunk stop);
    // `send_stop`, then the outcome, both before `deadline`.
    boost::asio::awaitable<std::expected<OnlineAsrResult, WaitError>> stop_and_wait(
        StopChunk stop, rt::oneshot::Receiver<OnlineAsrResult> result_rx,
        std::chrono::steady_clock::time_point deadline);

    // True once a recognition session is attached or while one attaches, and when the bridge's lock is
    // poisoned: a later attach is refused then.
    bool attached_or_attaching() const;

    // Samples held before attach (for tests and logs).
    std::size_t pending_samples() const;

    struct Shared;

private:
    std::shared_ptr<Shared> s_;
};

using OnlineAsrStart = StartedSession;

// Builds the session's configuration (language, caret context, warm socket or channel) and starts the
// engine. Cannot fail: connection problems arrive later as the outcome.
boost::asio::awaitable<OnlineAsrStart> start_online_asr_for_session(OnlineAsrStartInput input, std::string session_id,
                                                                    std::optional<std::string> fallback_language,
                                                                    std::uint32_t capture_rate,
                                                                    std::uint16_t capture_channels);

}  // namespace kiv::online_asr

template <>
struct kiv::json_in::Describe<kiv::online_asr::OnlineAsrStartInput> {
    using T = kiv::online_asr::OnlineAsrStartInput;
    static constexpr std::string_view name = "OnlineAsrStartInput";
    static constexpr auto fields = std::make_tuple(
        field("language", &T::language), field("sessionToken", &T::session_token), field("wsUrl", &T::ws_url),
        field("sampleRate", &T::sample_rate, or_default), field("channels", &T::channels, or_default),
        field("frameMs", &T::frame_ms, or_default), field("warmHandleId", &T::warm_handle_id),
        field("channel", &T::channel, or_default), field("serverReadyEvent", &T::server_ready_event, or_default),
        field("serverReadyTimeoutMs", &T::server_ready_timeout_ms), field("opusUplink", &T::opus_uplink, or_default),
        field("sceneId", &T::scene_id), field("voiceUi", &T::voice_ui, aliases("voice_ui")));
};
