// The life of a dictation session: start, stop, cancel, early capture release, levels and the phone-lost
// canceller, over the session object (sessions/session). The session routes (sessions/routes) turn
// these into HTTP answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "archive.hpp"
#include "capture.hpp"
#include "input_pool.hpp"
#include "phone_mic/mod.hpp"
#include "session_cancel.hpp"
#include "sessions/session.hpp"
#include "sessions/types.hpp"
#include "support/mutex.hpp"

namespace kiv::sessions {

// What the sessions work on; copies share every handle.
struct State {
    std::shared_ptr<Mutex<SessionMap>> sessions;
    SessionCancellations cancellations;
    InputPool input_pool;
    // Recordings go to its "recordings" directory unless a start names another.
    std::filesystem::path data_root;
    phone_mic::PhoneMic phone_mic;
};

// POST /sessions/start.
boost::asio::awaitable<Outcome<DictationSession>> start_session(State state, StartSessionInput input);

// POST /sessions/{id}/stop.
boost::asio::awaitable<Outcome<TranscriptionResult>> stop_session(State state, std::string id,
                                                                  std::optional<StopSessionInput> input);

// POST /sessions/{id}/cancel (always {"ok":true}); also run for every lost phone.
boost::asio::awaitable<void> cancel_session(State state, std::string id);

// A start or attach whose answer never reached its client: nobody else knows the session is live, so it
// is cancelled as the cancel route would (one log line naming it). Returns at once; the cancel runs on.
enum class UnansweredRequest { Start, Attach };
void cancel_unanswered(const State& state, const std::string& id, UnansweredRequest request);

// POST /sessions/{id}/online-asr/start: starts recognition for a session that was started without one,
// hands it the audio the session's bridge has held (the last 8 s) and then the live audio, and keeps its
// handle in the session record. Waits first until every cancelled session has been wound down.
boost::asio::awaitable<Outcome<AttachReply>> attach_online_asr(State state, std::string id,
                                                               online_asr::OnlineAsrStartInput input);

// POST /sessions/{id}/release-capture.
boost::asio::awaitable<ReleaseReply> release_capture(State state, std::string id);

// GET /sessions/{id}/levels: 16 zeros and peak 0 for an unknown id.
SessionLevels session_levels(const State& state, const std::string& id);

// Starts the task that cancels the session of every lost phone, once (a second call does nothing).
void spawn_phone_lost_canceller(const State& state);

// At shutdown: takes every live session out of the map, releases its capture, publishes its archive and
// closes its recognition (waiting at most a second for the service). A session whose archive cannot be
// published keeps its raw copy for the recovery at the next start. Runs to its end once started.
boost::asio::awaitable<void> keep_recordings_at_shutdown(State state);

}  // namespace kiv::sessions
