// The capture record in a device connection's capture slot and its state machine: requested or started,
// bound to a session's frame sink, stopped or cancelled. The record has no lock of its own; every
// operation runs under the phone-microphone registry lock held by its caller.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "phone_mic/frame.hpp"
#include "support/sync.hpp"

namespace kiv::phone_mic::capture_state {

// The answer to "capture_request"; also names every failure of a phone reservation.
enum class StartReply : std::uint8_t { Unavailable = 0, Busy = 1, MicDenied = 2, Cancelled = 3, Stopped = 4,
                                       Waiting = 5, Started = 6 };

// The session-start failure text of a failure code ("phone_unavailable", ...).
std::string_view start_reply_text(StartReply r);
inline bool is_failure(StartReply r) { return static_cast<std::uint8_t>(r) <= 4; }

// One writer, readers that wait for a change; shared between the `Reserved` and `Acknowledged` ends.
using ReplyTx = std::shared_ptr<rt::watch::Sender<StartReply>>;
using ReplyRx = rt::watch::Receiver<StartReply>;

enum class Origin { Desktop, Device };
enum class Claim { Unclaimed, Claimed, Acknowledged };

struct Reserved {
    ReplyTx reply;
};
struct Started {
    Claim claim = Claim::Unclaimed;
    ReplyTx reply;  // set for Acknowledged
    std::deque<PhoneFrame> queue;
    Codec codec = Codec::Opus;
    bool stopped = false;
};
struct Streaming {
    FrameSink sink;
};
struct Stopping {
    rt::oneshot::Sender<bool> ack;
    FrameSink sink;
};
struct AudioStopped {};
struct AudioCancelled {};
using BoundAudio = std::variant<Streaming, Stopping, AudioStopped, AudioCancelled>;
struct Bound {
    BoundAudio audio;
    std::string session_id;
    Codec codec = Codec::Opus;
};
struct CancelledPhase {};
using Phase = std::variant<Reserved, Started, Bound, CancelledPhase>;

inline constexpr std::size_t kQueueLimit = 150;

struct StopOutcome {
    enum Kind { Session, Unbound, Nothing } kind = Nothing;
    std::string session_id;
};
struct CancelOutcome {
    enum Kind { Nothing, Replied, DroppedUnclaimed, DroppedClaimed, BoundSession } kind = Nothing;
    std::string session_id;
};
struct BindResult {
    bool bound = false;
    bool already_stopped = false;
};

struct Capture {
    Phase phase;
    std::string id;
    Origin origin = Origin::Desktop;

    void acknowledge(Codec codec);
    std::optional<rt::oneshot::Receiver<bool>> request_stop();
    StopOutcome device_stopped();
    BindResult bind(const std::string& session_id, FrameSink sink);
    CancelOutcome cancel(StartReply code);
    void deliver(PhoneFrame frame);

    // In progress: Reserved, Started, or Bound with Streaming/Stopping.
    bool in_progress() const;
    // Finished: Cancelled, or Bound with Stopped/Cancelled.
    bool finished() const { return !in_progress(); }
    // The device runs or is about to run it: Reserved, Started and not stopped, Bound Streaming/Stopping.
    bool device_running() const;
    // Takes audio: Bound Streaming/Stopping, or Started and not stopped.
    bool takes_audio() const;
    // Cancelled, or Bound with audio Cancelled.
    bool is_cancelled() const;
    const Codec* codec() const;
};

}  // namespace kiv::phone_mic::capture_state
