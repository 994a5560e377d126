// Session cancel with its background clean-up, early capture release, levels, and the phone-lost
// canceller.
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"
#include "support/display.hpp"
#include "support/log.hpp"
#include "support/run_to_completion.hpp"
#include "support/runtime.hpp"

namespace kiv::sessions {

namespace asio = boost::asio;

namespace {

// The cancel of `id` after its log line (`announce`, written only when the session is live).
asio::awaitable<void> cancel_with(State state, std::string id, void (*announce)(const std::string& id)) {
    // The signal first: a stop that already owns the record still sees it.
    state.cancellations.cancel(id);
    // Lookup and phase move happen in one step under the map lock, so of two concurrent cancels
    // one gets the session and the other finds nothing. For an unknown id the signal has still
    // been sent, but no line is logged.
    std::shared_ptr<Session> session = take_record(state, id, "in cancel_session", Move::Cancel);
    if (!session) co_return;
    announce(id);
    // A task of its own: the session that left the map is wound down whoever waits for it.
    auto winding = rt::run_to_completion(close_session(std::move(session), state.input_pool, Ending::Cancel));
    co_await std::move(winding);
}

void announce_cancel(const std::string& id) { log_area("cancel", "{} request received", id); }
void announce_unanswered_start(const std::string& id) {
    log_area("cancel", "{} start answer not delivered (client gone); cancelling the session", id);
}
void announce_unanswered_attach(const std::string& id) {
    log_area("cancel", "{} online ASR attach answer not delivered (client gone); cancelling the session", id);
}

}  // namespace

asio::awaitable<void> cancel_session(State state, std::string id) {
    return cancel_with(std::move(state), std::move(id), announce_cancel);
}

// Returns at once, so it can be called from a plain callback. The coroutine takes state and id by
// value and does not depend on the caller's references.
void cancel_unanswered(const State& state, const std::string& id, UnansweredRequest request) {
    auto announce = request == UnansweredRequest::Start ? announce_unanswered_start : announce_unanswered_attach;
    rt::spawn_detached(cancel_with(state, id, announce), "cancel of an unanswered session request");
}

// The first call for a session runs the release and reports `released`; a later one waits for that
// release to end and leaves `released` unset. An unknown session gets the default reply without
// waiting.
asio::awaitable<ReleaseReply> release_capture(State state, std::string id) {
    ReleaseReply reply;
    std::optional<EarlyRelease> early;
    std::optional<WatchedBoolRx> in_progress;
    with_record(state, id, "in release_capture", [&](Session* session) {
        if (!session) return;
        reply.capture_stopped = true;
        // `held()` is tested first so that the phase does not move to CaptureReleased when there
        // is no capture to hand over. Both steps run under the map lock, so two calls cannot both
        // obtain the stream.
        if (session->capture.held() && session->advance(Move::ReleaseCapture))
            early = session->capture.hand_to_early_release();
        else
            in_progress = session->capture.early_release();
    });
    if (early) {
        // Runs after the lock is dropped, because draining can take up to 400 ms for a local
        // input, or up to 1500 ms of waiting for a phone.
        auto releasing = early->run(state.input_pool);
        co_await std::move(releasing);
        reply.released = true;
    } else if (in_progress) {
        auto waiting = wait_true_or_closed(std::move(*in_progress));
        co_await std::move(waiting);
    }
    co_return reply;
}

// Copies the shared level handle under the map lock and locks the buffer itself afterwards, so the
// two locks are not held together. The copy keeps the buffer alive even if the session ends in
// between. An unknown id gives default levels, not an error.
SessionLevels session_levels(const State& state, const std::string& id) {
    capture::SharedLevel level = with_record(state, id, "in session_levels", [](Session* session) {
        return session ? session->level : capture::SharedLevel{};
    });
    SessionLevels out;
    if (!level) return out;
    auto buf = level->lock();
    if (buf.poisoned()) log_line("levels lock poisoned in session_levels: {}", kPoisonedLockText);
    out.levels = buf->bars();
    out.peak = buf->recent_peak();
    return out;
}

namespace {

// Handles one lost phone at a time: the next id is read after the previous cancel has released its
// capture. An empty receive means the channel is closed and ends the loop.
asio::awaitable<void> phone_lost_loop(State state, rt::mpsc::Receiver<std::string> rx) {
    for (;;) {
        std::optional<std::string> id = co_await rx.recv();
        if (!id) co_return;
        log_area("phone-mic", "cancelling session {}: phone lost", *id);
        co_await cancel_session(state, std::move(*id));
    }
}

}  // namespace

void spawn_phone_lost_canceller(const State& state) {
    auto rx = state.phone_mic.take_lost_rx();
    // Without a receiver there is nothing to listen to, so no task is started.
    if (!rx) return;
    rt::spawn_detached(phone_lost_loop(state, std::move(*rx)), "phone-lost canceller");
}

}  // namespace kiv::sessions
