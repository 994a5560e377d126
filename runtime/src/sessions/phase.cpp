/*
 * Decides whether a session may make a move and which phase follows, and supplies the log names of
 * phases and moves. It keeps no state and takes no lock: `Session::advance` stores the result,
 * while other callers may use the answer as a mere check.
 */
#include "sessions/phase.hpp"

namespace kiv::sessions {

// A usual life is Starting, File to Recording, Stop to Stopping, Finish to Ended. A second Stop
// from Stopping gives nothing, and no move leads out of Ended.
std::optional<Phase> next_phase(Phase from, Move move) {
    using enum Phase;
    switch (move) {
        case Move::File:
            if (from == Starting) return Recording;
            break;
        case Move::FailStart:
            if (from == Starting) return Ended;
            break;
        // Returns the unchanged phase and not nothing, because an empty result means refusal.
        case Move::Attach:
            if (from == Recording || from == CaptureReleased) return from;
            break;
        case Move::ReleaseCapture:
            if (from == Recording) return CaptureReleased;
            break;
        case Move::Stop:
            if (from == Recording || from == CaptureReleased) return Stopping;
            break;
        case Move::Cancel:
            // A start cancelled before its session was filed, or an unanswered one, ends as a cancel.
            if (from == Starting || from == Recording || from == CaptureReleased || from == Stopping) return Cancelled;
            break;
        case Move::Finish:
            if (from == Stopping || from == Cancelled) return Ended;
            break;
    }
    // Moves that broke out of the switch are refused here.
    return std::nullopt;
}

std::string_view phase_name(Phase p) {
    switch (p) {
        case Phase::Starting: return "starting";
        case Phase::Recording: return "recording";
        case Phase::CaptureReleased: return "capture released";
        case Phase::Stopping: return "stopping";
        case Phase::Cancelled: return "cancelled";
        case Phase::Ended: return "ended";
    }
    // Reached only by a value outside the listed phases.
    return "?";
}

std::string_view move_name(Move m) {
    switch (m) {
        case Move::File: return "file";
        case Move::FailStart: return "fail start";
        case Move::Attach: return "attach";
        case Move::ReleaseCapture: return "release capture";
        case Move::Stop: return "stop";
        case Move::Cancel: return "cancel";
        case Move::Finish: return "finish";
    }
    return "?";
}

}  // namespace kiv::sessions
