// Late attachment of recognition to a live session, through the recognition start of session start.
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"
#include "support/log.hpp"

namespace kiv::sessions {

namespace asio = boost::asio;
using online_asr::OnlineAsrAudioBridge;

namespace {

SessionError unknown_session(const std::string& id) {
    return SessionError{SessionError::Kind::UnknownSession, fmt::format("Unknown session {}", id)};
}

SessionError already_attached(const std::string& id) {
    return SessionError{SessionError::Kind::AlreadyAttached,
                        fmt::format("Online ASR already attached for session {}", id)};
}

}  // namespace

// Looks the session up twice under the map lock, with the slow recognition start between them and
// outside the lock. The second lookup decides, since a stop or cancel may take the session during
// the wait.
asio::awaitable<Outcome<AttachReply>> attach_online_asr(State state, std::string id,
                                                        online_asr::OnlineAsrStartInput input) {
    auto cleaned_up = state.cancellations.wait_for_cleanup();
    co_await std::move(cleaned_up);

    std::optional<OnlineAsrAudioBridge> bridge;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    // The lambda returns an error or nothing, so a filled `found` means refusal. Bridge, rate and
    // channels are copied out because the session pointer must not be used once the lock is
    // released.
    auto found = with_record(state, id, "in attach_online_asr", [&](Session* session) -> std::optional<SessionError> {
        // Asks the phase table without moving the phase. Recording and CaptureReleased pass; a
        // session in another phase is answered as unknown.
        if (!session || !next_phase(session->phase(), Move::Attach)) return unknown_session(id);
        if (session->recognition.attached()) return already_attached(id);
        bridge.emplace(session->recognition.bridge());
        rate = session->sample_rate;
        channels = session->channels;
        return std::nullopt;
    });
    if (found) co_return std::unexpected(std::move(*found));

    auto starting = start_recognition(std::move(input), id, std::nullopt, rate, channels, std::move(*bridge));
    auto started = co_await std::move(starting);
    if (!started) {
        // Another attach can win the bridge after the check above; it gets the same answer as that
        // check.
        if (started.error() == OnlineAsrAudioBridge::AttachResult::AlreadyAttached)
            co_return std::unexpected(already_attached(id));
        co_return std::unexpected(SessionError{SessionError::Kind::RecognitionFailed, kBridgeAttachFailed});
    }

    // The session may have ended meanwhile; then the recognition goes with `started`.
    auto kept = with_record(state, id, "after attach_online_asr", [&](Session* session) -> std::optional<SessionError> {
        if (!session || !session->advance(Move::Attach)) return unknown_session(id);
        // Tests the handle and not `attached()`, which also counts the bridge that this very start
        // has just attached.
        if (session->recognition.has_handle()) return already_attached(id);
        session->recognition.attach(std::move(started->handle));
        return std::nullopt;
    });
    if (kept) co_return std::unexpected(std::move(*kept));
    co_return AttachReply{started->warm_adopted, started->warm_server_ready};
}

}  // namespace kiv::sessions
