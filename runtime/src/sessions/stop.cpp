// Session stop: the capture drained, the transcript awaited (unless a cancel wins), the recording kept.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "online_asr/events.hpp"
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"
#include "support/display.hpp"
#include "support/log.hpp"
#include "support/run_to_completion.hpp"
#include "support/runtime.hpp"

namespace kiv::sessions {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ErrorKind = SessionError::Kind;

namespace {

// The count of milliseconds is stored because one integer can be read and replaced atomically from
// different threads. It starts at kStopDeadline and applies to the whole process.
std::atomic<std::chrono::milliseconds::rep> g_stop_deadline_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kStopDeadline).count()};

std::chrono::nanoseconds since(Clock::time_point t) { return Clock::now() - t; }

// Counts code points by skipping UTF-8 continuation bytes, whose top two bits are 10. For "é",
// bytes C3 A9, C3 is counted and A9 is skipped, giving 1. Malformed input is not rejected, which
// is enough for the log line that uses it.
std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

using StopOutcome = std::expected<online_asr::OnlineAsrResult, online_asr::OnlineAsrAudioBridge::WaitError>;

// Gives the wait a value to return, so its completion in the group below carries an exception and
// a bool. It holds only a reference, so the tracked session must outlive it.
asio::awaitable<bool> cancelled_signal(const TrackedSession& tracked) {
    co_await tracked.cancelled();
    co_return true;
}

// The first of the cancellation and the recognition outcome. The cancellation is checked first on the
// way out, so a session cancelled by the time either side completes counts as cancelled.
asio::awaitable<std::optional<StopOutcome>> outcome_unless_cancelled(const TrackedSession& tracked,
                                                                     online_asr::OnlineAsrAudioBridge bridge,
                                                                     online_asr::StopChunk stop,
                                                                     rt::oneshot::Receiver<online_asr::OnlineAsrResult> rx,
                                                                     Clock::time_point deadline) {
    // A session already cancelled leaves before stop_and_wait is started, so its stop chunk is
    // never handed to the bridge.
    if (tracked.is_cancelled()) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(ex, cancelled_signal(tracked), asio::deferred);
    auto b = asio::co_spawn(ex, bridge.stop_and_wait(std::move(stop), std::move(rx), deadline), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(a), std::move(b));
    // The first side to finish, by value or by exception, cancels the other, but the group
    // completes only when both have ended. That keeps the reference to the tracked session valid
    // for as long as either side runs.
    auto [order, ea, ra, eb, rb] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)ra;
    if (tracked.is_cancelled()) co_return std::nullopt;
    // No exception here means the wait returned, which includes a WaitError carried inside the
    // value. It is tested before the signal side, so a finished wait counts even if the signal
    // ended too.
    if (!eb) co_return std::optional<StopOutcome>(std::move(rb));
    if (!ea) co_return std::nullopt;  // the cancel signal's writer is gone: the session was unregistered
    // Reached only when both sides threw, as when the wait fails and the group then cancels the
    // signal side. The wait's exception is the one worth passing on.
    std::rethrow_exception(eb);
}

}  // namespace

std::chrono::milliseconds stop_deadline() {
    return std::chrono::milliseconds(g_stop_deadline_ms.load(std::memory_order_relaxed));
}

// Affects stops that begin afterwards, since a running stop has already copied its limit. Relaxed
// order is enough because no other data is published through this value.
void set_stop_deadline(std::chrono::milliseconds deadline) {
    g_stop_deadline_ms.store(deadline.count(), std::memory_order_relaxed);
}

// Finds, advances and removes the session within one callback on the map, so whoever gets the
// pointer is the one who must finish the session.
std::shared_ptr<Session> take_record(const State& state, const std::string& id, std::string_view where, Move move) {
    return with_session_map(state, where, [&](SessionMap& map) -> std::shared_ptr<Session> {
        auto it = map.find(id);
        // A session that refuses the move stays in the map, and the caller gets the same null as
        // for an unknown id.
        if (it == map.end() || !it->second->advance(move)) return nullptr;
        // The pointer is moved out before the erase, which would otherwise drop the map's share of
        // the session.
        std::shared_ptr<Session> session = std::move(it->second);
        map.erase(it);
        return session;
    });
}

namespace {

// Everything of a stop after its session left the map: runs as a task of its own, so the session (its
// capture, recognition and archive) cannot go with the frame of a request whose client left.
asio::awaitable<Outcome<TranscriptionResult>> finish_stop(InputPool pool, std::string id,
                                                          std::shared_ptr<Session> session,
                                                          std::optional<StopSessionInput> input) {
    Session& rec = *session;
    // A stop without a body behaves like one with every field at its default.
    StopSessionInput in = input.value_or(StopSessionInput{});

    // 3.
    auto request_at = Clock::now();
    const auto limit = stop_deadline();
    // The deadline runs from the request, so draining the capture uses up part of it: with a limit
    // of 10 s and a drain of 2 s, recognition has about 8 s left.
    auto deadline = request_at + limit;
    log_area("stop", "{} request received", id);

    // 4-5. The capture: wait for an early release, or drain and release it here.
    auto releasing = rec.capture.release(std::move(pool), SessionCapture::Drain::LastAudio);
    (void)co_await std::move(releasing);

    // 6.
    log_area("stop", "{} capture stopped at +{}", id, fmt_duration(since(request_at)));
    auto capture_stopped_at = Clock::now();

    // These defaults are the answer of a session without recognition: a successful stop with empty
    // text and engine "none".
    std::string text;
    std::string engine = "none";
    std::optional<online_asr::OnlineAsrError> polish_error;

    // Failures are recorded here instead of returned at once, so that the recognition is aborted
    // and the recording dealt with first.
    std::optional<SessionError> failure;
    bool cancelled = false;
    if (rec.recognition.has_handle()) {
        // 8.
        auto rx = rec.recognition.take_result();
        if (!rx) {
            log_line("online ASR handle: result_rx already taken");
            failure = SessionError{ErrorKind::Internal, error_body("internal_error", "ASR handle in invalid state")};
        } else {
            // 9-10.
            auto wait = outcome_unless_cancelled(rec.registration(), rec.recognition.bridge(), stop_chunk_from(in),
                                                 std::move(*rx), deadline);
            auto outcome = co_await std::move(wait);
            // The outer optional is empty only for a cancellation; a timeout or closed channel is
            // an error in the inner expected.
            if (!outcome) {
                cancelled = true;
            } else if (!*outcome) {
                if (outcome->error() == online_asr::OnlineAsrAudioBridge::WaitError::DeadlinePassed) {
                    // The byte counters are read before the abort below and show how far the audio
                    // got: produced, sent, or written to the wire.
                    const online_asr::OnlineAsrHandle& handle = *rec.recognition.handle();
                    log_line(
                        "online ASR result timeout ({}s) — aborting background tasks (audio pcm generated={}B "
                        "sent={}B, wire sent={}B)",
                        std::chrono::duration_cast<std::chrono::seconds>(limit).count(), handle.pcm_bytes_generated(),
                        handle.pcm_bytes_sent(), handle.wire_bytes_sent());
                    online_asr::emit_ws_close_with_meta(id, 0, "timeout", std::nullopt, std::nullopt, std::nullopt);
                    failure = SessionError{ErrorKind::RecognitionTimeout, error_body("timeout", "ASR result timeout")};
                } else {
                    log_line("online ASR result channel closed unexpectedly");
                    failure = SessionError{ErrorKind::RecognitionFailed,
                                           error_body("channel_closed", "ASR result channel closed")};
                }
            } else {
                online_asr::OnlineAsrResult& result = **outcome;
                if (!result.error) {
                    text = result.text;
                } else if (result.close_code == 1000 && result.asr_done_seen) {
                    // The transcript survives an error only if the socket closed normally (1000)
                    // and asr_done_seen is set. Code 1000 without that flag, or the flag with
                    // another code, fails the stop in the next branch.
                    log_line("online ASR completed with polish_error (preserving transcript): {} - {}",
                             result.error->code, result.error->message);
                    text = result.text;
                    polish_error = result.error;
                } else {
                    const auto& e = *result.error;
                    log_line("online ASR error: {} - {}", e.code, e.message);
                    failure =
                        SessionError{ErrorKind::RecognitionFailed, error_body(e.code, e.message, e.category, e.details)};
                }
                engine = "online-asr";
            }
        }
        // Runs for every outcome, and the timeout branch relies on it to end the tasks it logs
        // about.
        rec.recognition.abort();
    }
    // A cancel that won deletes the recording; a failed recognition still keeps it.
    if (cancelled) {
        rec.advance(Move::Cancel);
        auto discarding = rec.archive.discard();
        co_await std::move(discarding);
        co_return std::unexpected(SessionError{ErrorKind::Cancelled, "Session cancelled"});
    }
    if (failure) {
        // The result of keeping the archive is dropped, so the client hears of the recognition
        // failure and not of a later archive error.
        auto keeping = rec.archive.keep();
        (void)co_await std::move(keeping);
        co_return std::unexpected(std::move(*failure));
    }

    // 11.
    log_area("stop", "{} ws_result at +{}", id, fmt_duration(since(request_at)));
    auto archive_at = Clock::now();

    // 12-13.
    auto keeping = rec.archive.keep();
    auto kept = co_await std::move(keeping);
    // An archive error is only logged, because the transcript is already there and is still
    // returned.
    if (!kept) log_line("failed to finalize session archive {}: {:#}", id, kept.error());
    log_area("stop", "{} archive finalized after {}", id, fmt_duration(since(archive_at)));

    // 14-15.
    TranscriptionResult result;
    result.session_id = id;
    result.raw_text = text;
    result.final_text = text;
    result.language = in.language.value_or("auto");
    result.engine = engine;
    result.focus_snapshot = rec.focus_token;
    // Read after the capture was released, so the flag covers the drained audio too.
    result.audio_activity_detected = rec.audio_activity->load(std::memory_order_acquire);
    result.app_context = in.app_context;
    result.polish_error = std::move(polish_error);
    log_area("stop", "{} complete: total={} processing={} chars={}", id, fmt_duration(since(request_at)),
             fmt_duration(since(capture_stopped_at)), char_count(text));
    // Counts from the end of the capture and includes the archive work: a 300 ms drain, 900 ms of
    // recognition and 100 ms of archiving give about 1000, not 1300.
    result.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since(capture_stopped_at)).count());
    // The session goes with this frame, its registration last.
    co_return result;
}

}  // namespace

asio::awaitable<Outcome<TranscriptionResult>> stop_session(State state, std::string id,
                                                           std::optional<StopSessionInput> input) {
    // 1-2. Take the session out of the map.
    std::shared_ptr<Session> session = take_record(state, id, "in stop_session", Move::Stop);
    // A second stop also lands here, since the first has already removed the session from the map.
    if (!session) {
        log_line("stop called for unknown session {}", id);
        co_return std::unexpected(SessionError{ErrorKind::UnknownSession, fmt::format("Unknown session {}", id)});
    }
    auto finishing =
        rt::run_to_completion(finish_stop(state.input_pool, std::move(id), std::move(session), std::move(input)));
    co_return co_await std::move(finishing);
}

}  // namespace kiv::sessions
