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
    ActiveRecording& rec = *record;
    co_await wait_for_capture_release(std::exchange(rec.capture_release, std::nullopt));
    if (!rec.capture) co_return false;
    capture::CaptureStream stream = std::move(*rec.capture);
    rec.capture.reset();
    co_await release_capture_blocking(std::move(stream), std::move(pool));
    co_return true;
}

asio::awaitable<void> wind_down_cancelled(InputPool pool, std::string id, std::shared_ptr<ActiveRecording> record) {
    ActiveRecording& rec = *record;
    auto releasing = release_record_capture(std::move(pool), record);
    co_await std::move(releasing);
    capture::emit_capture_stopped(id);
    rt::spawn_detached(cancel_cleanup(id, std::exchange(rec.online_asr, std::nullopt), rec.bridge,
                                      std::exchange(rec.archive, std::nullopt), std::move(rec.tracked)),
                       "session cancel cleanup");
    // The rest of the record (level, activity flag, counters, focus token) goes with `record`.
}

asio::awaitable<void> cancel_session(State state, std::string id) {
    // The signal first: a stop that already owns the record still sees it.
    state.cancellations.cancel(id);
    std::shared_ptr<ActiveRecording> record;
    {
        auto map = state.sessions->lock();
        if (map.poisoned()) log_line("recordings lock poisoned in cancel_session: {}", kPoisonedLockText);
        if (auto it = map->find(id); it != map->end()) {
            record = std::move(it->second);
            map->erase(it);
        }
    }
    if (!record) co_return;
    log_area("cancel", "{} request received", id);
    // A task of its own: the record that left the map is wound down whoever waits for it.
    auto winding = rt::run_to_completion(wind_down_cancelled(state.input_pool, std::move(id), std::move(record)));
    co_await std::move(winding);
}

asio::awaitable<ReleaseReply> release_capture(State state, std::string id) {
    std::optional<capture::CaptureStream> taken;
    std::optional<WatchedBoolTx> release_tx;
    std::optional<WatchedBoolRx> wait_on;
    CallbackCount count;
    ReleaseReply reply;
    {
        auto map = state.sessions->lock();
        if (map.poisoned()) log_line("recordings lock poisoned in release_capture: {}", kPoisonedLockText);
        if (auto it = map->find(id); it != map->end()) {
            ActiveRecording& rec = *it->second;
            reply.capture_stopped = true;
            if (rec.capture) {
                taken.emplace(std::move(*rec.capture));
                rec.capture.reset();
                auto [tx, rx] = watched_bool();
                release_tx.emplace(std::move(tx));
                rec.capture_release = std::move(rx);
                count = rec.callback_count;
            } else if (rec.capture_release) {
                wait_on = rec.capture_release;
            }
        }
    }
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
    capture::SharedLevel level;
    {
        auto map = state.sessions->lock();
        if (map.poisoned()) log_line("recordings lock poisoned in session_levels: {}", kPoisonedLockText);
        if (auto it = map->find(id); it != map->end()) level = it->second->level;
    }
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
