/*
 * Decodes one audio file under a time limit and answers with its format, sample count and
 * duration, without opening a recognition session. The decoding runs as a separate blocking job
 * that the handler awaits, so a slow file ends in a timeout answer. Once the body is accepted,
 * entry and every ending are logged.
 */
#include "diagnostics/replay_probe.hpp"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "diagnostics/audio_file.hpp"
#include "support/http_json.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/run_blocking.hpp"
#include "support/runtime.hpp"

namespace kiv::diagnostics {

struct ReplayProbeInput {
    std::string file_path;
};

}  // namespace kiv::diagnostics

template <>
struct kiv::json_in::Describe<kiv::diagnostics::ReplayProbeInput> {
    using T = kiv::diagnostics::ReplayProbeInput;
    static constexpr std::string_view name = "ReplayProbeInput";
    // The body member is written in snake case here, whereas the replay route expects "filePath".
    static constexpr auto fields = std::make_tuple(field("file_path", &T::file_path));
};

namespace kiv::diagnostics {

namespace {
// Used both for the wait and in the timeout texts, so they stay in step.
constexpr auto kDecodeLimit = std::chrono::seconds(30);
}

boost::asio::awaitable<http::Response> debug_replay_probe(http::Request req) {
    auto body = http::json_body<ReplayProbeInput>(req);
    if (!body) co_return std::move(body.error());
    log_line("replay-probe: >>> HANDLER ENTERED, file={}", body->file_path);

    // A decoding still running when the limit passes goes on to its end; its result is dropped.
    auto job = [path = std::filesystem::path(body->file_path)] { return read_audio_file(path); };
    auto decoding = rt::run_blocking(std::move(job), kDecodeTaskPanicked);
    auto bounded = rt::with_timeout(kDecodeLimit, std::move(decoding));
    auto outcome = co_await std::move(bounded);
    // The layers are unpacked from the outside in: no value means the limit passed (504), then a
    // broken job (500), then a decoding error (400).
    if (!outcome) {
        log_line("replay-probe: TIMEOUT after {}s — decode is stuck", kDecodeLimit.count());
        co_return http::Response::text(
            504, fmt::format("Audio decode timed out after {}s — the hang is in the OGG/audio decoder", kDecodeLimit.count()));
    }
    if (!*outcome) {
        log_line("replay-probe: join error: {}", outcome->error());
        co_return http::Response::text(500, fmt::format("join error: {}", outcome->error()));
    }
    const Result<DecodedAudio>& decoded = **outcome;
    if (!decoded) {
        log_line("replay-probe: decode error: {:#}", decoded.error());
        co_return http::Response::text(400, decoded.error().full());
    }
    const DecodedAudio& audio = *decoded;
    // 96000 samples at 48000 Hz in stereo give 1.0 s. A rate or channel count of zero yields
    // infinity or NaN, which JSON cannot express, so the reply then carries null.
    const double duration =
        static_cast<double>(audio.samples.size()) / (static_cast<double>(audio.sample_rate) * audio.channels);
    log_line("replay-probe: DONE, samples={} rate={} ch={} duration={:.1f}s", audio.samples.size(), audio.sample_rate,
             audio.channels, duration);
    const nlohmann::ordered_json reply{
        {"channels", audio.channels},
        {"duration_secs", std::isfinite(duration) ? nlohmann::ordered_json(duration) : nlohmann::ordered_json(nullptr)},
        {"ok", true},
        {"sample_rate", audio.sample_rate},
        {"samples", audio.samples.size()},
    };
    co_return http::Response::json(200, reply_text(reply));
}

}  // namespace kiv::diagnostics
