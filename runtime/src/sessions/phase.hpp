// The phases of a dictation session and the moves each route may make: a pure table, consulted under
// the session-map lock by every flow that takes or changes a session.
#pragma once

#include <optional>
#include <string_view>

namespace kiv::sessions {

enum class Phase {
    Starting,         // the start is building the session; not yet in the map
    Recording,        // filed in the map with its capture running
    CaptureReleased,  // filed, its microphone released early; recognition and archive go on
    Stopping,         // taken out of the map by a stop or the shutdown; its recording is being kept
    Cancelled,        // taken out of the map by a cancel (also of an unanswered start or attach)
    Ended,            // nothing of it is left
};

enum class Move {
    File,            // the start puts the session in the map
    FailStart,       // a start step failed: what it acquired is released
    Attach,          // recognition is attached (the phase stays)
    ReleaseCapture,  // the microphone is released early
    Stop,            // a stop or the shutdown takes the session
    Cancel,          // a cancel takes the session (or wins over a stop in progress)
    Finish,          // the last of the session is gone
};

// The phase after `move`, or nothing when the move is not open to a session in `from`.
std::optional<Phase> next_phase(Phase from, Move move);

std::string_view phase_name(Phase p);
std::string_view move_name(Move m);

}  // namespace kiv::sessions
