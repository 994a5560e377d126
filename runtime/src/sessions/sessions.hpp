// The life of a dictation session: start, stop, cancel, early capture release, levels, the phone-lost
// canceller, and the session-end steps they share. Route handlers (session_routes) turn these into
// HTTP answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "archive.hpp"
#include "capture.hpp"
#include "session_cancel.hpp"
#include "sessions/active_recording.hpp"
#include "sessions/types.hpp"

namespace kiv::sessions {

using CallbackCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// POST /sessions/start.
boost::asio::awaitable<Reply<DictationSession>> start_session(AppState state, StartSessionInput input);

// POST /sessions/{id}/stop.
boost::asio::awaitable<Reply<TranscriptionResult>> stop_session(AppState state, std::string id,
                                                                std::optional<StopSessionInput> input);

// POST /sessions/{id}/cancel (always {"ok":true}); also run for every lost phone.
boost::asio::awaitable<void> cancel_session(AppState state, std::string id);

// POST /sessions/{id}/release-capture.
boost::asio::awaitable<ReleaseReply> release_capture(AppState state, std::string id);

// GET /sessions/{id}/levels: 16 zeros and peak 0 for an unknown id.
SessionLevels session_levels(const AppState& state, const std::string& id);

// Starts the task that cancels the session of every lost phone, once (a second call does nothing).
void spawn_phone_lost_canceller(const AppState& state);

// At shutdown: takes every live session out of the map, releases its capture, publishes its archive and
// closes its recognition (waiting at most a second for the service). A session whose archive cannot be
// published keeps its raw copy for the recovery at the next start. Runs to its end once started.
boost::asio::awaitable<void> keep_recordings_at_shutdown(AppState state);

// Shared steps of the session-end routes.

// Waits until a concurrent early release of the capture has finished (at once without one).
boost::asio::awaitable<void> wait_for_capture_release(std::optional<WatchedBoolRx> release);

// Lets the last audio arrive (or finishes the phone capture), releases the capture and writes
// "capture-stopped". Never fails.
boost::asio::awaitable<void> drain_and_release_capture(capture::CaptureStream capture, AppState state,
                                                       std::string id, CallbackCount callback_count);

// `finalize_archive` on the blocking-task pool.
boost::asio::awaitable<Status> finalize_archive_async(archive::ActiveArchive archive, std::uint32_t sample_rate,
                                                      std::uint16_t channels);

// `shutdown_archive` on the blocking-task pool; a failed task is logged.
boost::asio::awaitable<void> shutdown_archive_async(std::optional<archive::ActiveArchive> archive);

}  // namespace kiv::sessions
