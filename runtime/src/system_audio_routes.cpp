#include "system_audio_routes.hpp"

#include "support/http_json.hpp"
#include "support/json_out.hpp"
#include "system_audio.hpp"

namespace kiv::system_audio_routes {

namespace {

using system_audio::AudioError;

unsigned audio_status_of(AudioError::Kind kind) {
    switch (kind) {
        case AudioError::Kind::Device:
        case AudioError::Kind::TaskFailed: return 500;
    }
    return 500;
}

http::Response audio_error_response(const AudioError& e) { return http::Response::text(audio_status_of(e.kind), e.text); }

}  // namespace

boost::asio::awaitable<http::Response> mute(http::Request) {
    auto muting = system_audio::mute_on_pool();
    auto result = co_await std::move(muting);
    if (!result) co_return audio_error_response(result.error());
    co_return http::Response::json(200, reply_text(system_audio::outcome_json(*result)));
}

boost::asio::awaitable<http::Response> restore(http::Request req) {
    auto input = http::json_body<system_audio::RestoreSystemAudioInput>(req);
    if (!input) co_return std::move(input.error());
    auto restoring = system_audio::restore_on_pool(std::move(input->record));
    auto result = co_await std::move(restoring);
    if (!result) co_return audio_error_response(result.error());
    co_return http::Response::json(200,
                                   reply_text(nlohmann::ordered_json{{"result", system_audio::restore_text(*result)}}));
}

}  // namespace kiv::system_audio_routes
