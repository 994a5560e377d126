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

asio::awaitable<void> wind_down_recognition(std::string_view area, std::string id,
                                            std::optional<online_asr::OnlineAsrHandle> handle,
                                            online_asr::OnlineAsrAudioBridge bridge, std::chrono::milliseconds wait) {
    if (!handle) co_return;
    bridge.send_end();
    if (handle->result_rx) {
        auto rx = std::move(*handle->result_rx);
        handle->result_rx.reset();
        auto got = co_await rt::with_timeout(wait, rx.recv());
        if (!got)
            log_area(area, "{} cleanup timed out after {}; aborting", id, fmt_duration(wait));
        else if (!*got)
            log_area(area, "{} result channel closed during cleanup", id);
        else
            log_area(area, "{} ws closed code={} reason={}", id, (*got)->close_code, (*got)->close_reason);
    }
    handle->abort();
}

asio::awaitable<void> release_capture_blocking(capture::CaptureStream stream, InputPool pool) {
    auto slot = std::make_shared<std::optional<capture::CaptureStream>>(std::move(stream));
    // A failed release task is ignored here.
    auto job = [slot, pool] {
        if (*slot) std::move(**slot).release(pool);
        slot->reset();
    };
    auto op = run_blocking(std::move(job), "task panicked");
    (void)co_await std::move(op);
}

namespace {

// Winds down a cancelled session's recognition and archive, then its registration.
asio::awaitable<void> cancel_cleanup(std::string id, std::optional<online_asr::OnlineAsrHandle> handle,
                                     online_asr::OnlineAsrAudioBridge bridge,
                                     std::optional<archive::ActiveArchive> archive, TrackedSession tracked) {
    co_await wind_down_recognition("cancel", id, std::move(handle), std::move(bridge), kCancelCleanupWait);
    co_await shutdown_archive_async(std::move(archive));
    // Only now does the session count as cleaned up.
    { TrackedSession done = std::move(tracked); }
}

}  // namespace

asio::awaitable<bool> release_record_capture(InputPool pool, std::shared_ptr<ActiveRecording> record) {
    co_await wait_for_capture_release(record->take_capture_release());
    auto stream = record->take_capture();
    if (!stream) co_return false;
    co_await release_capture_blocking(std::move(*stream), std::move(pool));
    co_return true;
}

asio::awaitable<void> wind_down_cancelled(InputPool pool, std::string id, std::shared_ptr<ActiveRecording> record) {
    ActiveRecording& rec = *record;
    auto releasing = release_record_capture(std::move(pool), record);
    co_await std::move(releasing);
    capture::emit_capture_stopped(id);
    rt::spawn_detached(cancel_cleanup(id, rec.take_recognition(), rec.bridge, rec.take_archive(), std::move(rec.tracked)),
                       "session cancel cleanup");
    // The rest of the record (level, activity flag, counters, focus token) goes with `record`.
}

namespace {

// The cancel of `id` after its log line (`announce`, written only when the session is live).
asio::awaitable<void> cancel_with(State state, std::string id, void (*announce)(const std::string& id)) {
    // The signal first: a stop that already owns the record still sees it.
    state.cancellations.cancel(id);
    std::shared_ptr<ActiveRecording> record = take_record(state, id, "in cancel_session", Move::Cancel);
    if (!record) co_return;
    announce(id);
    // A task of its own: the record that left the map is wound down whoever waits for it.
    auto winding = rt::run_to_completion(wind_down_cancelled(state.input_pool, std::move(id), std::move(record)));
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

void cancel_unanswered(const State& state, const std::string& id, UnansweredRequest request) {
    auto announce = request == UnansweredRequest::Start ? announce_unanswered_start : announce_unanswered_attach;
    rt::spawn_detached(cancel_with(state, id, announce), "cancel of an unanswered session request");
}

asio::awaitable<ReleaseReply> release_capture(State state, std::string id) {
    std::optional<capture::CaptureStream> taken;
    std::optional<WatchedBoolTx> release_tx;
    std::optional<WatchedBoolRx> wait_on;
    CallbackCount count;
    ReleaseReply reply;
    with_session_map(state, "in release_capture", [&](SessionMap& map) {
        auto it = map.find(id);
        if (it == map.end()) return;
        ActiveRecording& rec = *it->second;
        reply.capture_stopped = true;
        if (auto next = next_phase(rec.phase, Move::ReleaseCapture); next && rec.capture) {
            rec.phase = *next;
            taken = rec.take_capture();
            auto [tx, rx] = watched_bool();
            release_tx.emplace(std::move(tx));
            rec.capture_release = std::move(rx);
            count = rec.callback_count;
        } else if (rec.capture_release) {
            wait_on = rec.capture_release;
        }
    });
    if (taken) {
        co_await drain_and_release_capture(std::move(*taken), state.input_pool, id, count);
        release_tx->send(true);
        release_tx.reset();
        reply.released = true;
    } else {
        co_await wait_for_capture_release(std::move(wait_on));
    }
    co_return reply;
}

SessionLevels session_levels(const State& state, const std::string& id) {
    capture::SharedLevel level = with_session_map(state, "in session_levels", [&](SessionMap& map) {
        auto it = map.find(id);
        return it == map.end() ? capture::SharedLevel{} : it->second->level;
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
    if (!rx) return;
    rt::spawn_detached(phone_lost_loop(state, std::move(*rx)), "phone-lost canceller");
}

}  // namespace kiv::sessions
