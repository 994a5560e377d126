#include "system_audio_routes.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "support/display.hpp"
#include "support/http_json.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/run_blocking.hpp"
#include "system_audio.hpp"

namespace kiv::system_audio_routes {

namespace {

using Clock = std::chrono::steady_clock;

// What a failed blocking job answers: "task panicked: <what it threw>".
constexpr const char* kAudioTaskPanicked = "task panicked";

// The change's outcome, logged as "<what> <outcome> in <elapsed>" and answered 200 with `reply` of it;
// a failed change is logged as "<what> failed: <text>" and answered 500 with its text, and so is a
// failed job (without the log line).
template <class T, class Reply>
http::Response audio_answer(std::string_view what, std::expected<std::expected<T, std::string>, std::string> ran,
                            Clock::time_point started, Reply reply) {
    if (!ran) return http::Response::text(500, std::move(ran.error()));
    if (!*ran) {
        log_area("system-audio", "{} failed: {}", what, ran->error());
        return http::Response::text(500, std::move(ran->error()));
    }
    log_area("system-audio", "{} {} in {}", what, system_audio::debug(**ran), fmt_duration(Clock::now() - started));
    return http::Response::json(200, reply_text(reply(**ran)));
}

}  // namespace

// Both changes block on the output device, so they run on the blocking pool.
boost::asio::awaitable<http::Response> mute(http::Request) {
    const auto started = Clock::now();
    auto muting = rt::run_blocking([] { return system_audio::mute(); }, kAudioTaskPanicked);
    auto ran = co_await std::move(muting);
    co_return audio_answer("mute", std::move(ran), started,
                           [](const system_audio::MuteOutcome& o) { return system_audio::outcome_json(o); });
}

boost::asio::awaitable<http::Response> restore(http::Request req) {
    auto input = http::json_body<system_audio::RestoreSystemAudioInput>(req);
    if (!input) co_return std::move(input.error());
    const auto started = Clock::now();
    auto job = [record = std::move(input->record)] { return system_audio::restore(record); };
    auto restoring = rt::run_blocking(std::move(job), kAudioTaskPanicked);
    auto ran = co_await std::move(restoring);
    co_return audio_answer("restore", std::move(ran), started, [](system_audio::RestoreOutcome o) {
        return nlohmann::ordered_json{{"result", system_audio::restore_text(o)}};
    });
}

}  // namespace kiv::system_audio_routes
