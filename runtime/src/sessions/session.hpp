// One live dictation session and the map of live sessions by id. The session owns its parts (the
// microphone capture, which may be a phone's, the archive writer, the recognition handle and the
// registration with the cancellation registry), and each part winds itself down: dropped, it ends at
// once as far as that can be done without waiting; its awaited close does the rest, once. The session
// flows (start, stop, cancel, release-capture, attach, shutdown) only choose how each part ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "archive.hpp"
#include "capture.hpp"
#include "input_pool.hpp"
#include "online_asr/bridge.hpp"
#include "online_asr/engine.hpp"
#include "session_cancel.hpp"
#include "sessions/phase.hpp"
#include "support/error.hpp"

namespace kiv::sessions {

using CallbackCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// A capture handed to an early release: the release drains and releases it, then tells the session,
// whose end waits for that. Dropped without running, the capture ends at once and the waiters go on.
class EarlyRelease {
public:
    EarlyRelease(std::string id, capture::CaptureStream stream, CallbackCount callback_count, WatchedBoolTx done);

    // Lets the last audio arrive (or finishes the phone capture), releases the capture and writes
    // "capture-stopped".
    boost::asio::awaitable<void> run(InputPool pool);

private:
    std::string id_;
    std::optional<capture::CaptureStream> stream_;
    CallbackCount callback_count_;
    std::optional<WatchedBoolTx> done_;
};

// The session's microphone (a local input or a phone), released once. Dropped unreleased, the capture
// stops delivering at once and its source is dropped.
class SessionCapture {
public:
    SessionCapture(std::string id, CallbackCount callback_count);

    void hold(capture::CaptureStream stream) { stream_.emplace(std::move(stream)); }
    bool held() const { return stream_.has_value(); }

    // Hands the capture to an early release (nothing when it is not held); the session's own release
    // then waits for that one. Called under the session-map lock.
    std::optional<EarlyRelease> hand_to_early_release();
    // The end of an early release in progress or done, for a second early release to wait on.
    std::optional<WatchedBoolRx> early_release() const { return early_release_; }

    enum class Drain {
        LastAudio,  // the last audio is let in and "capture-stopped" is written
        None,       // released at once, without a line
    };
    // Waits for an early release, then releases the capture if it is still held (a released direct
    // stream refills `pool`). True when the capture was released here.
    boost::asio::awaitable<bool> release(InputPool pool, Drain drain);

private:
    std::string id_;
    CallbackCount callback_count_;
    std::optional<capture::CaptureStream> stream_;
    std::optional<WatchedBoolRx> early_release_;
};

// The session's archive writer, kept or discarded once. Dropped instead, it is abandoned: the writer
// deletes the Ogg temporary and leaves the raw copy for the recovery at the next start.
class SessionArchive {
public:
    SessionArchive(std::uint32_t sample_rate, std::uint16_t channels) : sample_rate_(sample_rate), channels_(channels) {}

    void hold(archive::ActiveArchive archive) { archive_.emplace(std::move(archive)); }
    bool held() const { return archive_.has_value(); }
    // The writer's queue, for the capture; nullptr without an archive.
    const archive::ArchiveTap* tap() const { return archive_ ? &archive_->tap : nullptr; }
    // Where the recording is published.
    std::filesystem::path final_path() const { return archive_ ? archive_->final_path : std::filesystem::path(); }

    // Publishes the recording (success without an archive).
    boost::asio::awaitable<Status> keep();
    // Deletes the recording's files.
    boost::asio::awaitable<void> discard();
    // Leaves the recording to its writer now (see above).
    void abandon() { archive_.reset(); }

private:
    std::uint32_t sample_rate_;
    std::uint16_t channels_;
    std::optional<archive::ActiveArchive> archive_;
};

// The session's recognition: its audio bridge (which holds the audio until a recognition attaches) and,
// once started, its handle. Dropped, the recognition is aborted.
class SessionRecognition {
public:
    explicit SessionRecognition(online_asr::OnlineAsrAudioBridge bridge) : bridge_(std::move(bridge)) {}

    const online_asr::OnlineAsrAudioBridge& bridge() const { return bridge_; }
    // A recognition is attached or attaching.
    bool attached() const { return handle_.has_value() || bridge_.attached_or_attaching(); }
    bool has_handle() const { return handle_.has_value(); }
    void attach(online_asr::OnlineAsrHandle handle) { handle_.emplace(std::move(handle)); }
    // The handle (its counters, or for a test); nullptr without one.
    online_asr::OnlineAsrHandle* handle() { return handle_ ? &*handle_ : nullptr; }
    // The receiver of the transcript, taken once by the stop that awaits it; nothing without a handle or
    // when it was taken.
    std::optional<rt::oneshot::Receiver<online_asr::OnlineAsrResult>> take_result() {
        if (!handle_) return std::nullopt;
        return std::exchange(handle_->result_rx, std::nullopt);
    }

    // Ends the recognition without waiting for a transcript: the end marker goes to the service, whose
    // close is awaited at most `wait` (logged under `area`), then the handle is aborted. Nothing to do
    // without a handle.
    boost::asio::awaitable<void> close(std::string_view area, std::string id, std::chrono::milliseconds wait);
    // Aborts the recognition now (it stays attached).
    void abort() const {
        if (handle_) handle_->abort();
    }

private:
    online_asr::OnlineAsrAudioBridge bridge_;
    std::optional<online_asr::OnlineAsrHandle> handle_;
};

// How a session that will not be stopped ends.
enum class Ending {
    FailedStart,     // capture released without a line, archive deleted, recognition aborted
    AbandonedStart,  // as a failed start, but the archive is left to its writer (see `SessionArchive`)
    Cancel,          // capture released, "capture-stopped" written; then, in the background, recognition
                     // closed with its end marker and archive deleted
    Shutdown,        // capture released ("capture-stopped" when it was held), archive published (logged),
                     // recognition closed with its end marker
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // A session in its `Starting` phase, over a source of `sample_rate` × `channels`.
    Session(TrackedSession registration, std::uint32_t sample_rate, std::uint16_t channels);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& id() const { return id_; }
    // The registration with the cancellation registry; present until the session has ended.
    const TrackedSession& registration() const { return *registration_; }

    Phase phase() const { return phase_; }
    // Makes `move` when the phase table opens it (under the session-map lock once the session is filed).
    bool advance(Move move);

    // Ends the session as `ending` says: awaits what must be awaited (for a cancel only the capture's
    // release; the rest runs on in the background) and ends the registration last. The caller holds the
    // session until it returns (see `close_session`).
    boost::asio::awaitable<void> close(InputPool pool, Ending ending);
    // Ends the registration now: the session counts as wound down.
    void end_registration() {
        advance(Move::Finish);
        registration_.reset();
    }

    // The parts. The registration is declared first, so that dropping a session ends it last.
private:
    std::optional<TrackedSession> registration_;
    std::string id_;

public:
    const std::uint32_t sample_rate;
    const std::uint16_t channels;
    const std::string focus_token;  // "focus-" + session id
    const capture::SharedLevel level;
    const std::shared_ptr<std::atomic<bool>> audio_activity;
    const CallbackCount callback_count;
    SessionArchive archive;
    SessionRecognition recognition;
    SessionCapture capture;

private:
    // Where the session is in its life; read and moved under the session map's lock once filed.
    Phase phase_ = Phase::Starting;
};

// `session->close(pool, ending)`, holding the session until the close is done.
boost::asio::awaitable<void> close_session(std::shared_ptr<Session> session, InputPool pool, Ending ending);

}  // namespace kiv::sessions

namespace kiv {

using SessionMap = std::unordered_map<std::string, std::shared_ptr<sessions::Session>>;

}  // namespace kiv
