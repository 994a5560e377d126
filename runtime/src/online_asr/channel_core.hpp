// The persistent channel's connected loop as a state machine without I/O: the driver hands it what
// happened on the socket, the command queue and the clock, and performs what it asks for (writes,
// wake-ups, the ready lines, the end of the connection). The channel's shared state is the only thing
// it touches directly: claims and sessions see it under its lock, and a bound session's downlink queue
// is an unbounded queue that never waits.
//
// The rule this machine keeps: a close frame of the peer decides how the connection ended, also when a
// write failed because of it. After a failed write the machine only reads, for a short grace period, so
// that a close the read side already holds is not lost behind the write's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/mutex.hpp"
#include "support/sync.hpp"
#include "support/ws_connection.hpp"

namespace kiv::online_asr::channel {

using Clock = std::chrono::steady_clock;

// Numbered states of the channel, in order.
enum class StateKind : std::uint8_t {
    Connecting,
    Idle,
    Claimed,
    Started,
    Stopping,
    Cancelling,
    Disconnected,
    Rejected,
    Closed,
};

// The session that owns the channel.
struct Bound {
    rt::mpsc::Sender<ws::Message> downlink;  // the claimed session's message stream
    std::string session_id;
};

struct State {
    StateKind kind = StateKind::Connecting;
    std::optional<Bound> bound;  // present in Claimed, Started, Stopping and Cancelling

    bool is_bound() const { return bound.has_value(); }
    bool bound_to(std::string_view sid) const { return bound && bound->session_id == sid; }
    // Moves to a state without a session; a bound session's stream ends.
    void set(StateKind k) {
        kind = k;
        bound.reset();
    }
    // Moves between the bound states, keeping the session.
    void set_bound(StateKind k) { kind = k; }
};

// Gives a bound session its Close message; the state is left as it is.
void end_session(State& state, std::uint16_t code, const std::string& reason);

// How one connection (or connection attempt) ended.
struct RunOutcome {
    std::optional<std::uint64_t> retry_after_ms;
    std::string reason;  // the server's close reason
    std::uint16_t code = 0;
    std::string detail;
    std::optional<unsigned> http_status;  // a refused handshake only
};

// Waits of the channel.
struct Timings {
    std::chrono::milliseconds ready_timeout{5000};       // connect to "channel_ready"
    std::chrono::milliseconds pong_timeout{10000};       // a sent ping to any answer
    std::chrono::milliseconds ping_write_timeout{10000};
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds close_write_timeout{1000};  // our own close frame; the peer may never answer
    // After a failed write: how long the read side may take to show the peer's close.
    std::chrono::milliseconds close_grace{1000};
    // Back-off bound after the first consecutive failure, doubled per failure up to `backoff_cap`.
    std::chrono::milliseconds backoff_first{500};
    std::chrono::milliseconds backoff_cap{30000};
    // Upper bound of the random delay after a reconnect request.
    std::chrono::milliseconds reconnect_spread{2000};
};

// Timings and the random source of one channel.
struct Options {
    Timings timings;
    // Uniformly random fractions in [0, 1); empty means the operating system's random source.
    std::function<double()> random;
};

// floor(u × bound) with a fresh random fraction u.
std::uint64_t random_below(const Options& options, std::uint64_t bound);

// Close codes with which the server refuses the channel for good.
bool is_rejection(std::uint16_t code);
// Upper bound of the random retry delay after a failure with `code`, `attempt` failures since the last
// ready (doubling from `backoff_first` up to `backoff_cap`, or the jitter bound after 4413 and 4429).
std::uint64_t retry_bound_ms(const Timings& timings, std::uint16_t code, std::uint32_t attempt,
                             std::uint64_t reconnect_jitter_ms);

// What a write the machine asked for was for.
enum class WritePurpose : std::uint8_t { Ping, Uplink, Cancel, Close };
enum class WriteResult : std::uint8_t { Ok, Failed, TimedOut };

// Events.
struct FrameReceived {
    ws::Message message;  // any kind, Close and Error included
};
struct StreamEnded {};
struct UplinkCommand {  // a claimed session's message; its reply stays with the driver
    ws::Message message;
    std::string session_id;
};
struct CancelCommand {
    std::string session_id;
};
struct ReconnectCommand {};
struct CloseCommand {};  // also: the command queue has no senders left
struct WriteDone {
    WritePurpose purpose;
    WriteResult result;
};
struct TimerFired {};
using Event = std::variant<FrameReceived, StreamEnded, UplinkCommand, CancelCommand, ReconnectCommand, CloseCommand,
                           WriteDone, TimerFired>;

// Actions.
struct WriteMessage {
    ws::Message message;
    WritePurpose purpose;
    std::optional<std::chrono::milliseconds> timeout;  // a write that takes longer counts as TimedOut
};
struct WakeWaiters {};
// The server said the channel is ready: the ready log line, the "channel-ready" event, attempt = 0.
struct ChannelReady {};
struct EndConnection {
    RunOutcome outcome;
};
using Action = std::variant<WriteMessage, WakeWaiters, ChannelReady, EndConnection>;

class ConnectionCore {
public:
    enum class Mode : std::uint8_t { AwaitReady, NoDeadline, AwaitPong };

    // The socket opened at `now`.
    ConnectionCore(std::shared_ptr<Mutex<State>> state, std::chrono::milliseconds ping_interval, Options options,
                   Clock::time_point now);

    std::vector<Action> handle(Event event, Clock::time_point now);

    // When a timer is due (pass TimerFired then).
    Clock::time_point next_wake() const;
    // After a failed write: only frames and the timer are to be passed in, no commands.
    bool reads_only() const { return failed_write_.has_value(); }
    bool ended() const { return ended_; }
    Mode mode() const { return mode_; }

private:
    using Actions = std::vector<Action>;

    void end(Actions& out, std::uint16_t code, std::string detail, std::string reason = {});
    void end_with(Actions& out, RunOutcome outcome);
    void answered();

    void on_frame(Actions& out, const ws::Message& m, Clock::time_point now);
    void on_text(Actions& out, const ws::Message& m, Clock::time_point now);
    void on_stream_ended(Actions& out);
    void on_uplink(Actions& out, UplinkCommand cmd);
    void on_cancel(Actions& out, const std::string& sid);
    void on_reconnect(Actions& out);
    void on_close(Actions& out);
    void on_write_done(Actions& out, const WriteDone& done, Clock::time_point now);
    void on_timer(Actions& out, Clock::time_point now);

    std::shared_ptr<Mutex<State>> state_;
    std::chrono::milliseconds ping_interval_;
    Options options_;
    Mode mode_ = Mode::AwaitReady;
    Clock::time_point deadline_;
    Clock::time_point next_ping_;
    std::optional<std::uint64_t> retry_after_ms_;
    // The uplink write in flight: its session and the "type" of its text.
    std::string uplink_session_;
    std::string uplink_type_;
    // Our own close in flight: how the connection ends once it was written (or not).
    std::optional<RunOutcome> closing_;
    // A write failed: its detail, and until when the read side may still show the peer's close.
    std::optional<std::string> failed_write_;
    Clock::time_point grace_until_;
    bool ended_ = false;
};

// ---------------------------------------------------------------------------------------------------
// Between connections

// Events of the channel between its connections.
struct ConnectionEnded {  // a connection (or a connection attempt) ended; the channel is not closed
    RunOutcome outcome;
};
struct ServerReady {};       // the server said "channel_ready": the failures counted so far are forgotten
struct ReconnectRequested {};  // while waiting to retry
struct CloseRequested {};
struct RetryDue {};
using MaintenanceEvent = std::variant<ConnectionEnded, ServerReady, ReconnectRequested, CloseRequested, RetryDue>;

// Actions.
struct RejectChannel {  // refused for good: state Rejected, the rejection's log line and event; no retry
    RunOutcome outcome;
};
struct ReportUnavailable {  // state Disconnected until the retry: the log line and "channel-unavailable"
    RunOutcome outcome;
    std::uint32_t attempt;  // failures since the last ready, this one included
    std::uint64_t delay_ms;
};
struct ConnectAgain {};  // state Connecting; the next attempt
struct StopChannel {};   // the background task ends
using MaintenanceAction = std::variant<RejectChannel, ReportUnavailable, ConnectAgain, StopChannel>;

// Decides, without I/O, what the channel does after each connection: refuse for good, or wait a
// randomised back-off (doubling per failure since the last ready, or the delay the server announced) and
// connect again; a reconnect request while waiting draws a new, short delay; a close ends it all.
class Maintenance {
public:
    Maintenance(Options options, std::uint64_t reconnect_jitter_ms);

    std::vector<MaintenanceAction> handle(MaintenanceEvent event, Clock::time_point now);

    // While waiting: when the retry is due (pass RetryDue then).
    Clock::time_point retry_at() const { return retry_at_; }
    bool waiting() const { return phase_ == Phase::Waiting; }
    bool stopped() const { return phase_ == Phase::Stopped; }
    std::uint32_t attempt() const { return attempt_; }

private:
    enum class Phase : std::uint8_t { Connected, Waiting, Stopped };

    Options options_;
    std::uint64_t reconnect_jitter_ms_;
    Phase phase_ = Phase::Connected;
    std::uint32_t attempt_ = 0;
    Clock::time_point retry_at_{};
};

}  // namespace kiv::online_asr::channel
