/*
 * Winds a session down part by part: capture, archive, recognition and finally its registration.
 * `Session::close` picks the steps for an ending and the parts carry them out, with blocking work
 * moved to the task pool. Capture and archive empty their holder before they wait, so a second
 * call finds nothing left to do. An early release takes the stream out of the session, and a
 * watched flag makes the session's own release wait for it.
 */
#include "sessions/session.hpp"

#include "sessions/internal.hpp"
#include "support/display.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace kiv::sessions {

namespace asio = boost::asio;

namespace {

using SessionClock = std::chrono::steady_clock;

// What a failed wind-down job is called in its error text.
constexpr const char* kSessionTaskPanicked = "task panicked";

std::chrono::nanoseconds session_since(SessionClock::time_point t) { return SessionClock::now() - t; }

// Releases `stream` on the blocking-task pool; the text of a failed release task, if it failed.
asio::awaitable<std::optional<std::string>> release_stream_blocking(capture::CaptureStream stream, InputPool pool) {
    auto job = [stream = std::move(stream), pool]() mutable { std::move(stream).release(pool); };
    auto op = rt::run_blocking(std::move(job), kSessionTaskPanicked);
    auto released = co_await std::move(op);
    if (!released) co_return std::move(released.error());
    co_return std::nullopt;
}

// Lets the last audio arrive (or finishes the phone capture), releases the capture (a released direct
// stream refills `pool`) and writes "capture-stopped". Never fails.
asio::awaitable<void> drain_and_release(capture::CaptureStream stream, InputPool pool, std::string id,
                                        CallbackCount callback_count) {
    // The phone is asked to finish and given 1500 ms to acknowledge. The pool is not used on this
    // path, and the stream is dropped when the coroutine ends.
    if (stream.kind() == capture::CaptureStream::Kind::Phone) {
        auto start = SessionClock::now();
        if (auto* phone = stream.phone_capture()) co_await phone->finish(kPhoneStopAckTimeout);
        log_area("capture", "{} phone stop after {}", id, fmt_duration(session_since(start)));
        capture::emit_capture_stopped(id);
        co_return;
    }
    auto start = SessionClock::now();
    // The baseline for new audio: with 120 callbacks counted here, reaching 121 ends the wait as
    // "advanced".
    std::uint64_t before = callback_count->load(std::memory_order_acquire);
    const char* outcome = "timeout";
    // Checks about every 5 ms for up to 400 ms. The count is read before the time, so a callback
    // that arrives during the last sleep still counts. A timeout is no failure, as a silent source
    // delivers nothing more, and the release follows either way.
    for (;;) {
        if (callback_count->load(std::memory_order_acquire) > before) {
            outcome = "advanced";
            break;
        }
        if (session_since(start) >= kDrainWait) break;
        co_await rt::sleep(kPollInterval);
    }
    log_area("capture", "{} drain {} after {} (before={})", id, outcome, fmt_duration(session_since(start)), before);
    auto releasing = release_stream_blocking(std::move(stream), std::move(pool));
    auto failed = co_await std::move(releasing);
    // Only logged, so that "capture-stopped" is still written after a failed release.
    if (failed) log_area("capture", "{} release task failed: {}", id, *failed);
    capture::emit_capture_stopped(id);
}

// The rest of a cancel, in the background: the recognition is closed, the archive deleted, and only then
// does the session count as wound down.
asio::awaitable<void> finish_cancel(std::shared_ptr<Session> session) {
    auto closing = session->recognition.close("cancel", session->id(), kCancelCleanupWait);
    co_await std::move(closing);
    auto discarding = session->archive.discard();
    co_await std::move(discarding);
    session->end_registration();
}

}  // namespace

EarlyRelease::EarlyRelease(std::string id, capture::CaptureStream stream, CallbackCount callback_count,
                           WatchedBoolTx done)
    : id_(std::move(id)),
      stream_(std::move(stream)),
      callback_count_(std::move(callback_count)),
      done_(std::move(done)) {}

// The object must outlive this call, since the members are read again after the wait;
// `release_capture` keeps it in its own frame. A second run finds neither stream nor sender and
// does nothing.
asio::awaitable<void> EarlyRelease::run(InputPool pool) {
    if (stream_) {
        capture::CaptureStream stream = std::move(*stream_);
        // A moved-from optional still reports a value, so it is emptied explicitly.
        stream_.reset();
        auto releasing = drain_and_release(std::move(stream), std::move(pool), id_, callback_count_);
        co_await std::move(releasing);
    }
    // Sent after the release, so that waiters resume when the capture is finished with.
    if (done_) done_->send(true);
    done_.reset();
}

SessionCapture::SessionCapture(std::string id, CallbackCount callback_count)
    : id_(std::move(id)), callback_count_(std::move(callback_count)) {}

// The receiver is stored in the same locked step that empties `stream_`. A stop or cancel that
// takes the session next therefore finds the flag and waits. A second call returns nothing.
std::optional<EarlyRelease> SessionCapture::hand_to_early_release() {
    if (!stream_) return std::nullopt;
    auto [tx, rx] = watched_bool();
    early_release_ = std::move(rx);
    EarlyRelease release(id_, std::move(*stream_), callback_count_, std::move(tx));
    stream_.reset();
    return release;
}

// The wait comes first, so even a false result means that an early release has ended. False tells
// the caller that nothing was released here and that any "capture-stopped" line was the early
// release's business.
asio::awaitable<bool> SessionCapture::release(InputPool pool, Drain drain) {
    if (early_release_) {
        auto waiting = wait_true_or_closed(*early_release_);
        co_await std::move(waiting);
    }
    if (!stream_) co_return false;
    capture::CaptureStream stream = std::move(*stream_);
    stream_.reset();
    if (drain == Drain::LastAudio) {
        auto releasing = drain_and_release(std::move(stream), std::move(pool), id_, callback_count_);
        co_await std::move(releasing);
    } else {
        // A failed release task is ignored here.
        auto releasing = release_stream_blocking(std::move(stream), std::move(pool));
        (void)co_await std::move(releasing);
    }
    co_return true;
}

asio::awaitable<Status> SessionArchive::keep() {
    if (!archive_) co_return Status{};
    // Emptying `archive_` before the wait makes a later keep or discard a no-op. Rate and channels
    // are copied so that the job does not read this object from another thread.
    auto job = [a = *std::exchange(archive_, std::nullopt), rate = sample_rate_, channels = channels_]() mutable {
        return archive::finalize_archive(std::move(a), rate, channels);
    };
    auto op = rt::run_blocking(std::move(job), kSessionTaskPanicked);
    auto finalized = co_await std::move(op);
    // A job that failed to run gets this context; an error from the finalizer itself is passed on
    // unchanged below.
    if (!finalized) co_return fail(Error(std::move(finalized.error())).context("Archive finalizer task failed"));
    co_return std::move(*finalized);
}

asio::awaitable<void> SessionArchive::discard() {
    if (!archive_) co_return;
    auto job = [a = std::exchange(archive_, std::nullopt)]() mutable { archive::shutdown_archive(std::move(a)); };
    auto op = rt::run_blocking(std::move(job), kSessionTaskPanicked);
    auto shut = co_await std::move(op);
    // A failed deletion is logged and not returned, so the rest of the wind-down continues.
    if (!shut) log_line("archive cancellation failed: {}", shut.error());
}

asio::awaitable<void> SessionRecognition::close(std::string_view area, std::string id, std::chrono::milliseconds wait) {
    if (!handle_) co_return;
    // Must precede the wait, because the service's close is its answer to this marker.
    bridge_.send_end();
    // If a stop has already taken the receiver, there is nothing to wait for and the handle is
    // aborted straight away.
    if (auto rx = take_result()) {
        auto receiving = rt::with_timeout(wait, rx->recv());
        auto got = co_await std::move(receiving);
        // Two layers of emptiness: the outer one means the time ran out, the inner one that the
        // channel closed without a result.
        if (!got)
            log_area(area, "{} cleanup timed out after {}; aborting", id, fmt_duration(wait));
        else if (!*got)
            log_area(area, "{} result channel closed during cleanup", id);
        else
            log_area(area, "{} ws closed code={} reason={}", id, (*got)->close_code, (*got)->close_reason);
    }
    // Reached after a timeout, a closed channel and a normal close alike. The handle stays in
    // place, so `has_handle()` remains true.
    handle_->abort();
}

// Members are initialised in declaration order, which matters here: `id_` reads the registration,
// `focus_token` reads `id_`, and `capture` copies `callback_count`. The level buffer is given rate
// times channels, so 48000 and 2 make 96000. The product is computed as `size_t` and raised to at
// least 1, which covers a zero rate or channel count.
Session::Session(TrackedSession registration, std::uint32_t rate, std::uint16_t channel_count)
    : registration_(std::move(registration)),
      id_(registration_->id()),
      sample_rate(rate),
      channels(channel_count),
      focus_token("focus-" + id_),
      level(std::make_shared<Mutex<level_meter::LevelBuffer>>(
          std::in_place, std::max<std::size_t>(1, static_cast<std::size_t>(rate) * channel_count))),
      audio_activity(std::make_shared<std::atomic<bool>>(false)),
      callback_count(std::make_shared<std::atomic<std::uint64_t>>(0)),
      archive(rate, channel_count),
      recognition(online_asr::OnlineAsrAudioBridge(rate, channel_count)),
      capture(id_, callback_count) {}

// A refused move leaves the phase untouched, so callers can test and move in one call.
bool Session::advance(Move move) {
    auto next = next_phase(phase_, move);
    if (!next) return false;
    phase_ = *next;
    return true;
}

asio::awaitable<void> Session::close(InputPool pool, Ending ending) {
    const std::string id = this->id();
    switch (ending) {
        case Ending::FailedStart:
        case Ending::AbandonedStart: {
            auto releasing = capture.release(std::move(pool), SessionCapture::Drain::None);
            (void)co_await std::move(releasing);
            // An abandoned start leaves its raw copy for recovery, while a failed one deletes its
            // files.
            if (ending == Ending::AbandonedStart) {
                archive.abandon();
            } else {
                auto discarding = archive.discard();
                co_await std::move(discarding);
            }
            recognition.abort();
            break;
        }
        case Ending::Cancel: {
            auto releasing = capture.release(std::move(pool), SessionCapture::Drain::None);
            (void)co_await std::move(releasing);
            // Written whatever the release returned, unlike at shutdown, where it depends on a
            // capture having been released here.
            capture::emit_capture_stopped(id);
            // The task holds its own shared pointer, so the session survives the caller letting
            // go. It also ends the registration, which is why this branch returns early.
            // `shared_from_this` requires the session to be owned by a shared pointer already.
            rt::spawn_detached(finish_cancel(shared_from_this()), "session cancel cleanup");
            co_return;
        }
        case Ending::Shutdown: {
            // The recording first (it is what cannot be had again), then the recognition, whose
            // transcript nobody waits for any more.
            auto releasing = capture.release(std::move(pool), SessionCapture::Drain::None);
            const bool released = co_await std::move(releasing);
            if (released) capture::emit_capture_stopped(id);
            if (archive.held()) {
                // Read before `keep()`, which empties the archive and would leave `final_path()`
                // blank for the log lines.
                const std::string path = archive.final_path().string();
                auto keeping = archive.keep();
                auto kept = co_await std::move(keeping);
                if (kept)
                    log_line("graceful shutdown: recording {} kept as {}", id, path);
                else
                    log_line("graceful shutdown: recording {} not published: {:#}", id, kept.error());
            }
            auto closing = recognition.close("shutdown", id, kShutdownRecognitionWait);
            co_await std::move(closing);
            break;
        }
    }
    // Last, so the session does not count as wound down while a part is still ending. The Finish
    // move inside is open only from Stopping or Cancelled, but the registration is dropped even if
    // it is refused.
    end_registration();
}

// The by-value pointer lives in this coroutine's frame until the close is done; `Session::close`
// itself holds only a bare `this`.
asio::awaitable<void> close_session(std::shared_ptr<Session> session, InputPool pool, Ending ending) {
    auto closing = session->close(std::move(pool), ending);
    co_await std::move(closing);
}

}  // namespace kiv::sessions
