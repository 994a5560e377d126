// Session stop and the session-end steps shared with release-capture and cancel.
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

std::atomic<std::chrono::milliseconds::rep> g_stop_deadline_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kStopDeadline).count()};

// What a failed session-end job is called in its error text.
constexpr const char* kTaskPanicked = "task panicked";

std::chrono::nanoseconds since(Clock::time_point t) { return Clock::now() - t; }

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

using StopOutcome = std::expected<online_asr::OnlineAsrResult, online_asr::OnlineAsrAudioBridge::WaitError>;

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
    if (tracked.is_cancelled()) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(ex, cancelled_signal(tracked), asio::deferred);
    auto b = asio::co_spawn(ex, bridge.stop_and_wait(std::move(stop), std::move(rx), deadline), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(a), std::move(b));
    auto [order, ea, ra, eb, rb] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)ra;
    if (tracked.is_cancelled()) co_return std::nullopt;
    if (!eb) co_return std::optional<StopOutcome>(std::move(rb));
    if (!ea) co_return std::nullopt;  // the cancel signal's writer is gone: the session was unregistered
    std::rethrow_exception(eb);
}

}  // namespace

std::string panic_text(const std::exception_ptr& e, std::string_view panic) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return fmt::format("{}: {}", panic, ex.what());
    } catch (...) {
        return std::string(panic);
    }
}

std::chrono::milliseconds stop_deadline() {
    return std::chrono::milliseconds(g_stop_deadline_ms.load(std::memory_order_relaxed));
}

void set_stop_deadline(std::chrono::milliseconds deadline) {
    g_stop_deadline_ms.store(deadline.count(), std::memory_order_relaxed);
}

asio::awaitable<void> wait_for_capture_release(std::optional<WatchedBoolRx> release) {
    if (!release) co_return;
    co_await wait_true_or_closed(std::move(*release));
}

asio::awaitable<void> drain_and_release_capture(capture::CaptureStream capture, InputPool pool, std::string id,
                                                CallbackCount callback_count) {
    if (capture.kind() == capture::CaptureStream::Kind::Phone) {
        auto start = Clock::now();
        if (auto* phone = capture.phone_capture()) co_await phone->finish(kPhoneStopAckTimeout);
        log_area("capture", "{} phone stop after {}", id, fmt_duration(since(start)));
        capture::emit_capture_stopped(id);
        co_return;
    }
    auto start = Clock::now();
    std::uint64_t before = callback_count->load(std::memory_order_acquire);
    const char* outcome = "timeout";
    for (;;) {
        if (callback_count->load(std::memory_order_acquire) > before) {
            outcome = "advanced";
            break;
        }
        if (since(start) >= kDrainWait) break;
        co_await rt::sleep(kPollInterval);
    }
    log_area("capture", "{} drain {} after {} (before={})", id, outcome, fmt_duration(since(start)), before);
    auto slot = std::make_shared<std::optional<capture::CaptureStream>>(std::move(capture));
    auto job = [slot, pool] {
        auto stream = std::move(**slot);
        slot->reset();
        std::move(stream).release(pool);
    };
    auto op = run_blocking(std::move(job), kTaskPanicked);
    auto released = co_await std::move(op);
    if (!released) log_area("capture", "{} release task failed: {}", id, released.error());
    capture::emit_capture_stopped(id);
}

asio::awaitable<Status> finalize_archive_async(archive::ActiveArchive archive, std::uint32_t sample_rate,
                                               std::uint16_t channels) {
    auto slot = std::make_shared<std::optional<archive::ActiveArchive>>(std::move(archive));
    auto job = [slot, sample_rate, channels] {
        auto a = std::move(**slot);
        slot->reset();
        return archive::finalize_archive(std::move(a), sample_rate, channels);
    };
    auto op = run_blocking(std::move(job), kTaskPanicked);
    auto finalized = co_await std::move(op);
    if (!finalized) co_return fail(Error(std::move(finalized.error())).context("Archive finalizer task failed"));
    co_return std::move(*finalized);
}

asio::awaitable<void> shutdown_archive_async(std::optional<archive::ActiveArchive> archive) {
    if (!archive) co_return;
    auto slot = std::make_shared<std::optional<archive::ActiveArchive>>(std::move(archive));
    auto job = [slot] { archive::shutdown_archive(std::exchange(*slot, std::nullopt)); };
    auto op = run_blocking(std::move(job), kTaskPanicked);
    auto shut = co_await std::move(op);
    if (!shut) log_line("archive cancellation failed: {}", shut.error());
}

asio::awaitable<Status> keep_archive(std::shared_ptr<ActiveRecording> record) {
    auto archive = record->take_archive();
    if (!archive) co_return Status{};
    auto keeping = finalize_archive_async(std::move(*archive), record->sample_rate, record->channels);
    co_return co_await std::move(keeping);
}

asio::awaitable<void> discard_archive(std::shared_ptr<ActiveRecording> record) {
    auto discarding = shutdown_archive_async(record->take_archive());
    co_await std::move(discarding);
}

std::shared_ptr<ActiveRecording> take_record(const State& state, const std::string& id, std::string_view where,
                                             Move move) {
    return with_session_map(state, where, [&](SessionMap& map) -> std::shared_ptr<ActiveRecording> {
        auto it = map.find(id);
        if (it == map.end()) return nullptr;
        auto next = next_phase(it->second->phase, move);
        if (!next) return nullptr;
        std::shared_ptr<ActiveRecording> record = std::move(it->second);
        map.erase(it);
        record->phase = *next;
        return record;
    });
}

namespace {

// Everything of a stop after its record left the map: runs as a task of its own, so the record (its
// capture, recognition and archive) cannot go with the frame of a request whose client left.
asio::awaitable<Outcome<TranscriptionResult>> finish_stop(InputPool pool, std::string id,
                                                          std::shared_ptr<ActiveRecording> record,
                                                          std::optional<StopSessionInput> input) {
    ActiveRecording& rec = *record;
    StopSessionInput in = input.value_or(StopSessionInput{});

    // 3.
    auto request_at = Clock::now();
    const auto limit = stop_deadline();
    auto deadline = request_at + limit;
    log_area("stop", "{} request received", id);

    // 4-5. The capture: wait for an early release, or drain and release it here.
    co_await wait_for_capture_release(rec.take_capture_release());
    if (auto stream = rec.take_capture())
        co_await drain_and_release_capture(std::move(*stream), std::move(pool), id, rec.callback_count);

    // 6.
    log_area("stop", "{} capture stopped at +{}", id, fmt_duration(since(request_at)));
    auto capture_stopped_at = Clock::now();

    std::string text;
    std::string engine = "none";
    std::optional<online_asr::OnlineAsrError> polish_error;

    if (rec.online_asr) {
        online_asr::OnlineAsrHandle& handle = *rec.online_asr;
        // 8.
        if (!handle.result_rx) {
            log_line("online ASR handle: result_rx already taken");
            handle.abort();
            (void)co_await keep_archive(record);
            co_return std::unexpected(
                SessionError{ErrorKind::Internal, error_body("internal_error", "ASR handle in invalid state")});
        }
        // 9-10.
        auto rx = std::move(*handle.result_rx);
        handle.result_rx.reset();
        auto wait = outcome_unless_cancelled(rec.tracked, rec.bridge, stop_chunk_from(in), std::move(rx), deadline);
        auto outcome = co_await std::move(wait);
        std::optional<SessionError> failure;
        if (!outcome) {
            handle.abort();
            rec.phase = Phase::Cancelled;
            co_await discard_archive(record);
            co_return std::unexpected(SessionError{ErrorKind::Cancelled, "Session cancelled"});
        }
        if (!*outcome) {
            if (outcome->error() == online_asr::OnlineAsrAudioBridge::WaitError::DeadlinePassed) {
                log_line(
                    "online ASR result timeout ({}s) — aborting background tasks (audio pcm generated={}B sent={}B, "
                    "wire sent={}B)",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count(), handle.pcm_bytes_generated(),
                    handle.pcm_bytes_sent(), handle.wire_bytes_sent());
                online_asr::emit_ws_close_with_meta(id, 0, "timeout", std::nullopt, std::nullopt, std::nullopt);
                failure = SessionError{ErrorKind::RecognitionTimeout, error_body("timeout", "ASR result timeout")};
            } else {
                log_line("online ASR result channel closed unexpectedly");
                failure =
                    SessionError{ErrorKind::RecognitionFailed, error_body("channel_closed", "ASR result channel closed")};
            }
        } else {
            online_asr::OnlineAsrResult& result = **outcome;
            if (!result.error) {
                text = result.text;
            } else if (result.close_code == 1000 && result.asr_done_seen) {
                log_line("online ASR completed with polish_error (preserving transcript): {} - {}",
                         result.error->code, result.error->message);
                text = result.text;
                polish_error = result.error;
            } else {
                const auto& e = *result.error;
                log_line("online ASR error: {} - {}", e.code, e.message);
                failure = SessionError{ErrorKind::RecognitionFailed, error_body(e.code, e.message, e.category, e.details)};
            }
            engine = "online-asr";
        }
        handle.abort();
        if (failure) {
            (void)co_await keep_archive(record);
            co_return std::unexpected(std::move(*failure));
        }
    }

    // 11.
    log_area("stop", "{} ws_result at +{}", id, fmt_duration(since(request_at)));
    auto archive_at = Clock::now();

    // 12-13.
    auto kept = co_await keep_archive(record);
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
    result.audio_activity_detected = rec.audio_activity->load(std::memory_order_acquire);
    result.app_context = in.app_context;
    result.polish_error = std::move(polish_error);
    log_area("stop", "{} complete: total={} processing={} chars={}", id, fmt_duration(since(request_at)),
             fmt_duration(since(capture_stopped_at)), char_count(text));
    result.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since(capture_stopped_at)).count());
    // The record goes with this frame, `tracked` last.
    co_return result;
}

}  // namespace

asio::awaitable<Outcome<TranscriptionResult>> stop_session(State state, std::string id,
                                                           std::optional<StopSessionInput> input) {
    // 1-2. Take the record out of the map.
    std::shared_ptr<ActiveRecording> record = take_record(state, id, "in stop_session", Move::Stop);
    if (!record) {
        log_line("stop called for unknown session {}", id);
        co_return std::unexpected(SessionError{ErrorKind::UnknownSession, fmt::format("Unknown session {}", id)});
    }
    auto finishing =
        rt::run_to_completion(finish_stop(state.input_pool, std::move(id), std::move(record), std::move(input)));
    co_return co_await std::move(finishing);
}

}  // namespace kiv::sessions
