/*
 * Decodes the requested file, opens a recognition session for it and then runs two sides at once:
 * a spawned feeder pushes 20 ms chunks and a final stop into the session's queue, while the
 * handler waits for the single result under a time limit. When that wait ends, however it ends,
 * feeder and session are both aborted before the answer is built. The session reports its connect
 * time through a one-shot channel, which is read only after the abort. The time limit is one
 * atomic value shared by all requests.
 */
#include "diagnostics/replay_asr.hpp"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "diagnostics/replay_probe.hpp"
#include "online_asr/online_asr.hpp"
#include "support/http_json.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/run_blocking.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"

namespace kiv::diagnostics {

// Values left empty get their defaults in the handler: language "auto", output mode "correction",
// 5000 ms for the server-ready timeout and 0 for the delays and the tail. Pacing is real-time
// unless `pace` is exactly "fast".
struct ReplayAsrInput {
    std::string file_path;
    std::string session_token;
    std::string ws_url;
    std::uint32_t target_sample_rate = 0;
    std::uint16_t target_channels = 0;
    std::uint32_t frame_ms = 0;
    std::optional<std::string> language;
    std::optional<std::string> output_mode;
    std::optional<std::string> profession;
    std::optional<std::string> pace;
    std::optional<std::uint32_t> tail_silence_ms;
    std::optional<std::uint64_t> speak_at_ms;
    bool server_ready_event = false;
    std::optional<std::uint64_t> server_ready_timeout_ms;
    std::optional<std::uint64_t> ready_delay_ms;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> warm_handle_id;
    bool opus_uplink = false;
};

}  // namespace kiv::diagnostics

template <>
struct kiv::json_in::Describe<kiv::diagnostics::ReplayAsrInput> {
    using T = kiv::diagnostics::ReplayAsrInput;
    static constexpr std::string_view name = "ReplayAsrInput";
    // The handler passes three of these names to the uplink format check for its error text, so a
    // renamed member has to be changed there too.
    static constexpr auto fields = std::make_tuple(
        field("filePath", &T::file_path), field("sessionToken", &T::session_token), field("wsUrl", &T::ws_url),
        field("targetSampleRate", &T::target_sample_rate), field("targetChannels", &T::target_channels),
        field("frameMs", &T::frame_ms), field("language", &T::language), field("outputMode", &T::output_mode),
        field("profession", &T::profession), field("pace", &T::pace), field("tailSilenceMs", &T::tail_silence_ms),
        field("speakAtMs", &T::speak_at_ms), field("serverReadyEvent", &T::server_ready_event, or_default),
        field("serverReadyTimeoutMs", &T::server_ready_timeout_ms), field("readyDelayMs", &T::ready_delay_ms),
        field("sessionId", &T::session_id), field("warmHandleId", &T::warm_handle_id),
        field("opusUplink", &T::opus_uplink, or_default));
};

namespace kiv::diagnostics {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

constexpr std::uint64_t kMaxLeadMs = 5000;  // cap of `speakAtMs` and `tailSilenceMs`
constexpr auto kChunkPeriod = 20ms;
constexpr std::chrono::milliseconds kOutcomeLimit = 60s;
// Kept as a bare millisecond count. A replay reads it once, when it begins to wait, so a change
// does not touch waits already running.
std::atomic<std::chrono::milliseconds::rep> g_outcome_limit_ms{kOutcomeLimit.count()};

// What the feeder plays into the session's audio queue.
struct FeedPlan {
    // Samples as decoded, at the file's own rate and channel count; the feeder does not convert
    // them.
    std::vector<float> samples;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::size_t chunk = 1;  // samples of 20 ms, all channels
    bool paced = true;
    std::uint64_t speak_at_ms = 0;
    std::uint32_t tail_silence_ms = 0;
    std::string output_mode;
    std::optional<std::string> profession;
};

// One step of the real-time schedule: the next chunk is due 20 ms after the previous one. The schedule
// is never reset, so a feeder that fell behind catches up without sleeping.
asio::awaitable<void> keep_pace(Clock::time_point& schedule) {
    // If the first send returns only after 50 ms, the due times 20 and 40 pass without a sleep and
    // the third call sleeps until 60. The caller's variable is advanced through the reference, so
    // it must outlive the awaited call.
    schedule += kChunkPeriod;
    const auto now = Clock::now();
    if (schedule > now) co_await rt::sleep(schedule - now);
}

// Ends when everything and the stop were queued, or when the queue closed.
asio::awaitable<void> feed(FeedPlan plan, online_asr::WsTap tx) {
    auto schedule = Clock::now();
    if (plan.speak_at_ms > 0) {
        co_await rt::sleep(std::chrono::milliseconds(plan.speak_at_ms));
        // The lead must not count as lag: with the old start, a lead of 1000 ms would let about 50
        // chunks go out in one burst.
        schedule = Clock::now();
    }
    for (std::size_t pos = 0; pos < plan.samples.size();) {
        // The last chunk may be short: 2000 samples in chunks of 960 go out as 960, 960 and 80.
        // With no samples the loop is skipped and the stop still follows.
        const std::size_t end = std::min(pos + plan.chunk, plan.samples.size());
        online_asr::AudioChunk chunk =
            online_asr::SamplesChunk{std::vector<float>(plan.samples.begin() + static_cast<std::ptrdiff_t>(pos),
                                                        plan.samples.begin() + static_cast<std::ptrdiff_t>(end))};
        // Waiting for the send lets the queue hold the feeder back, which is the only brake when
        // pacing is off. A false result means the queue is closed, so the tail and the stop are
        // given up as well.
        auto sending = tx.send(std::move(chunk));
        const bool sent = co_await std::move(sending);
        if (!sent) {
            log_area("replay", "audio channel closed mid-feed at offset={}", pos);
            co_return;
        }
        pos = end;
        if (plan.paced) {
            auto pacing = keep_pace(schedule);
            co_await std::move(pacing);
        }
    }
    if (plan.tail_silence_ms > 0) {
        // Whole frames are worked out first and then multiplied by the channels, so the silence
        // never ends inside a frame. 300 ms at 44100 Hz gives 13230 frames, or 26460 samples in
        // stereo. The 64-bit type keeps the product of milliseconds and rate from wrapping.
        const std::uint64_t total = std::uint64_t{std::max<std::uint16_t>(plan.channels, 1)} *
                                    (std::uint64_t{plan.tail_silence_ms} * plan.rate / 1000);
        for (std::uint64_t left = total; left > 0;) {
            const std::uint64_t n = std::min<std::uint64_t>(plan.chunk, left);
            online_asr::AudioChunk chunk = online_asr::SamplesChunk{std::vector<float>(static_cast<std::size_t>(n), 0.0f)};
            auto sending = tx.send(std::move(chunk));
            const bool sent = co_await std::move(sending);
            if (!sent) {
                log_area("replay", "channel closed during tail-silence");
                co_return;
            }
            left -= n;
            if (plan.paced) {
                // The silence carries on the schedule of the speech, so no gap or burst arises
                // where the two meet.
                auto pacing = keep_pace(schedule);
                co_await std::move(pacing);
            }
        }
        log_area("replay", "fed {}ms tail-silence ({} samples)", plan.tail_silence_ms, total);
    }
    // The stop travels through the same queue as the audio and is queued last, behind every
    // sample.
    online_asr::StopChunk stop;
    stop.output_mode = plan.output_mode;
    stop.profession = plan.profession;
    auto stopping = tx.send(std::move(stop));
    const bool stopped = co_await std::move(stopping);
    if (stopped)
        log_area("replay", "all samples + Stop enqueued (tail_silence={}ms)", plan.tail_silence_ms);
    else
        log_area("replay", "Stop enqueue failed: {}", "channel closed");
}

// Counts the bytes that do not continue a UTF-8 sequence, so "aé", three bytes long, gives 2. The
// result is right only for valid UTF-8.
std::uint64_t transcript_scalar_count(std::string_view text) {
    std::uint64_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::chrono::milliseconds replay_outcome_limit() {
    // Relaxed order is enough because no other data is published together with this value.
    return std::chrono::milliseconds(g_outcome_limit_ms.load(std::memory_order_relaxed));
}

void set_replay_outcome_limit(std::chrono::milliseconds limit) {
    g_outcome_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

// A body, format or decoding problem is answered before a session exists. An error reported by the
// recognition itself does not change the status: it is placed in the `error` member of the 200
// reply.
asio::awaitable<http::Response> debug_replay_asr(http::Request req) {
    auto body = http::json_body<ReplayAsrInput>(req);
    if (!body) co_return std::move(body.error());
    ReplayAsrInput in = std::move(*body);
    // The same check as at session start and attach, under this body's member names.
    if (auto ok = online_asr::validate_uplink_format(in.target_sample_rate, in.target_channels, in.frame_ms,
                                                     {"targetSampleRate", "targetChannels", "frameMs"});
        !ok)
        co_return http::Response::text(400, ok.error().message());

    // The wall-clock stamps let the caller line up events in the reply; the elapsed time uses the
    // steady clock, which clock adjustments cannot bend.
    const std::uint64_t received_at = online_asr::now_epoch_ms();
    const auto started = Clock::now();

    auto job = [path = std::filesystem::path(in.file_path)] { return read_audio_file(path); };
    auto decoding = rt::run_blocking(std::move(job), kDecodeTaskPanicked);
    auto decoded = co_await std::move(decoding);
    // Two layers are unpacked: the outer one fails when the job itself broke down, the inner one
    // when the file could not be decoded.
    if (!decoded) co_return http::Response::text(500, fmt::format("join error: {}", decoded.error()));
    if (!*decoded) co_return http::Response::text(400, fmt::format("decode error: {:#}", decoded->error()));
    DecodedAudio audio = std::move(**decoded);
    const std::uint64_t loaded_at = online_asr::now_epoch_ms();
    const std::uint64_t input_samples = audio.samples.size();
    // The lower bounds of 1 prevent a division by zero. 96000 stereo samples at 48000 Hz are 48000
    // frames and so 1000 ms.
    const std::uint64_t input_ms = input_samples / std::max<std::uint16_t>(audio.channels, 1) * 1000 /
                                   std::max<std::uint32_t>(audio.sample_rate, 1);
    log_area("replay", "decoded samples={} rate={} ch={} dur={}ms", input_samples, audio.sample_rate, audio.channels,
             input_ms);

    const std::string session_id = in.session_id ? *in.session_id : "replay-" + uuid_v4();
    // The sending half moves into the session's configuration. If it is let go without a report,
    // the receiver yields no value and `wsConnectStartedAt` becomes null.
    auto [reporter_tx, reporter_rx] = rt::oneshot::channel<std::uint64_t>();

    online_asr::OnlineAsrConfig cfg;
    cfg.session_token = in.session_token;
    cfg.ws_url = in.ws_url;
    cfg.session_id = session_id;
    cfg.language = online_asr::normalize_language(in.language.value_or("auto"));
    cfg.server_ready_timeout_ms = in.server_ready_timeout_ms.value_or(5000);
    cfg.ready_delay_ms = in.ready_delay_ms.value_or(0);
    cfg.sample_rate = in.target_sample_rate;
    cfg.frame_ms = in.frame_ms;
    cfg.channels = in.target_channels;
    cfg.server_ready_event = in.server_ready_event;
    cfg.opus_uplink = in.opus_uplink;
    cfg.connect_reporter = std::move(reporter_tx);
    online_asr::TransportWish wish;
    wish.warm_handle_id = in.warm_handle_id;
    // The configuration holds the uplink format the caller asked for, while these two arguments
    // describe the decoded samples that the feeder will send.
    auto starting = online_asr::start_session(std::move(cfg), audio.sample_rate, audio.channels, std::move(wish));
    auto session = co_await std::move(starting);
    const bool warm_adopted = session.warm_adopted;

    FeedPlan plan;
    plan.rate = audio.sample_rate;
    plan.channels = audio.channels;
    // The samples are moved out here, so the reply relies on the count taken earlier; rate and
    // channels stay readable in `audio`.
    plan.samples = std::move(audio.samples);
    // A fiftieth of a second in frames, times the channels: 48000 Hz stereo gives 960 * 2 = 1920.
    // The lower bounds matter, because a chunk of 0 would never advance the feeder's position and
    // its loop would not end.
    plan.chunk = std::max<std::size_t>(audio.sample_rate / 50, 1) * std::max<std::uint16_t>(audio.channels, 1);
    plan.paced = in.pace != "fast";
    plan.speak_at_ms = std::min(in.speak_at_ms.value_or(0), kMaxLeadMs);
    // The cap is applied before narrowing to 32 bits. A request for 8000 ms becomes 5000, and the
    // reply's `tailSilenceMs` shows the capped value.
    plan.tail_silence_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(in.tail_silence_ms.value_or(0), kMaxLeadMs));
    plan.output_mode = in.output_mode.value_or("correction");
    plan.profession = in.profession;
    const std::uint32_t tail_ms = plan.tail_silence_ms;
    // The feeder has to run beside the wait below, since the handler does not feed the queue
    // itself. Plan and tap move into it, which is why the tail length was copied first.
    auto feeder = rt::spawn(feed(std::move(plan), std::move(session.tap)));

    if (!session.handle.result_rx) {
        feeder.abort();
        session.handle.abort();
        co_return http::Response::text(500, "result_rx already taken");
    }
    auto result_rx = std::move(*session.handle.result_rx);
    // A moved-from optional still counts as holding a value, so the reset is what marks the
    // receiver as taken.
    session.handle.result_rx.reset();
    auto receiving = result_rx.recv();
    auto bounded = rt::with_timeout(replay_outcome_limit(), std::move(receiving));
    auto outcome = co_await std::move(bounded);
    // Both aborts come before the outcome is looked at, so the timeout and closed-channel returns
    // leave neither task running.
    feeder.abort();
    session.handle.abort();
    if (!outcome) co_return http::Response::text(504, "replay timed out after 60s");
    if (!*outcome) co_return http::Response::text(502, "result channel closed unexpectedly");
    // This refers into `outcome`, which must stay alive and unmoved until the reply is built.
    const online_asr::OnlineAsrResult& r = **outcome;

    const std::uint64_t chars = transcript_scalar_count(r.text);
    const auto elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    // The engine has been told to stop: it has either reported its connect start or lets go of the
    // reporter now.
    auto reporting = reporter_rx.recv();
    const std::optional<std::uint64_t> connect_started_at = co_await std::move(reporting);
    log_area("replay", "done session={} chars={} elapsed={}ms close={} asr_done={} polish={}", session_id, chars,
             elapsed_ms, r.close_code, r.asr_done_seen, r.polish_terminal_seen);

    // The ordered type keeps the members in the sequence written here. `error` joins code and
    // message with a colon, or is null when the session reported none.
    const ordered_json reply{
        {"sessionId", session_id},
        {"elapsedMs", elapsed_ms},
        {"finalText", r.text},
        {"chars", chars},
        {"closeCode", r.close_code},
        {"closeReason", r.close_reason},
        {"stopSent", r.stop_sent},
        {"asrDoneSeen", r.asr_done_seen},
        {"polishTerminalSeen", r.polish_terminal_seen},
        {"error", r.error ? ordered_json(r.error->code + ": " + r.error->message) : ordered_json(nullptr)},
        {"inputSamples", input_samples},
        {"inputDurationMs", input_ms},
        {"sourceSampleRate", audio.sample_rate},
        {"sourceChannels", audio.channels},
        {"tailSilenceMs", tail_ms},
        {"audioSamplesGenerated", r.audio_samples_generated},
        {"audioSamplesOverflowed", r.audio_samples_overflowed},
        {"audioSamplesSent", r.audio_samples_sent},
        {"audioWireBytesSent", r.audio_wire_bytes_sent},
        {"uplinkCodec", r.uplink_codec},
        {"replayRequestReceivedAt", received_at},
        {"replayAudioLoadedAt", loaded_at},
        {"wsConnectStartedAt", connect_started_at ? ordered_json(*connect_started_at) : ordered_json(nullptr)},
        {"warmAdopted", warm_adopted},
    };
    co_return http::Response::json(200, reply_text(reply));
}

}  // namespace kiv::diagnostics
