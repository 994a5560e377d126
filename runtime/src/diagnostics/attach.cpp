/*
 * Starts recognition for a session that is already recording and connects it to that session's
 * audio bridge. The handler checks the request, copies what it needs from the session record under
 * the lock, starts recognition and attaches the bridge without the lock, then locks again to store
 * the handle. Because the record can change in between, the second lock repeats the checks. Every
 * failure after the start aborts the new recognition.
 */
#include "diagnostics/attach.hpp"

#include <nlohmann/json.hpp>

#include "online_asr/bridge.hpp"
#include "sessions/active_recording.hpp"
#include "support/http_json.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"

namespace kiv::diagnostics {

namespace asio = boost::asio;
using http::Response;
using online_asr::OnlineAsrAudioBridge;

namespace {

constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// Shared by both locked sections, so the early and the late check answer with the same text.
Response unknown_session(const std::string& id) { return Response::text(404, fmt::format("Unknown session {}", id)); }
Response already_attached(const std::string& id) {
    return Response::text(409, fmt::format("Online ASR already attached for session {}", id));
}

}  // namespace

asio::awaitable<Response> attach_online_asr(sessions::State state, http::Request req) {
    const std::string id(req.param("id").value_or(""));
    auto body = http::json_body<online_asr::OnlineAsrStartInput>(req);
    if (!body) co_return std::move(body.error());
    // As at session start: a frame that holds no whole sample cannot be run.
    if (auto ok = online_asr::validate_start_input(*body); !ok) co_return Response::text(422, ok.error().message());

    // Waits for pending cancellation cleanup before the session is looked up and anything new is
    // started.
    auto cleaned_up = state.cancellations.wait_for_cleanup();
    co_await std::move(cleaned_up);

    // These copies outlive the lock. The map must not stay locked across the awaits below, and a
    // reference into it could dangle once the record is removed.
    std::optional<OnlineAsrAudioBridge> bridge;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    {
        auto map = state.sessions->lock();
        if (map.poisoned()) log_line("recordings lock poisoned in attach_online_asr: {}", kPoisonedLockText);
        auto it = map->find(id);
        if (it == map->end()) co_return unknown_session(id);
        const ActiveRecording& rec = *it->second;
        // The bridge is asked as well as the record: another request that is still attaching has
        // not stored its handle yet.
        if (rec.online_asr || rec.bridge.attached_or_attaching()) co_return already_attached(id);
        bridge.emplace(rec.bridge);
        rate = rec.sample_rate;
        channels = rec.channels;
    }

    auto starting = online_asr::start_online_asr_for_session(std::move(*body), id, std::nullopt, rate, channels);
    online_asr::OnlineAsrStart started = co_await std::move(starting);
    auto attaching = bridge->attach_sender(started.tap);
    const auto attached = co_await std::move(attaching);
    // Two requests can both pass the first check; the bridge lets one of them attach and the other
    // ends here with 409.
    if (attached == OnlineAsrAudioBridge::AttachResult::AlreadyAttached) {
        started.handle.abort();
        co_return already_attached(id);
    }
    if (attached != OnlineAsrAudioBridge::AttachResult::Attached) {
        started.handle.abort();
        co_return Response::text(502, "Failed to attach online ASR audio bridge");
    }

    {
        auto map = state.sessions->lock();
        if (map.poisoned()) log_line("recordings lock poisoned after attach_online_asr: {}", kPoisonedLockText);
        auto it = map->find(id);
        // The session may have ended while recognition was starting; nobody would then own the
        // handle, so it is aborted.
        if (it == map->end()) {
            started.handle.abort();
            co_return unknown_session(id);
        }
        if (it->second->online_asr) {
            started.handle.abort();
            co_return already_attached(id);
        }
        // From here the session record owns the handle.
        it->second->online_asr.emplace(std::move(started.handle));
    }
    co_return Response::json(200, reply_text(nlohmann::ordered_json{{"ok", true},
                                                                    {"warmAdopted", started.warm_adopted},
                                                                    {"warmServerReady", started.warm_server_ready}}));
}

}  // namespace kiv::diagnostics
