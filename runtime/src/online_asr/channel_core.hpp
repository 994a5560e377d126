// The persistent channel as a state machine without I/O. The driver hands it everything that happens:
// a session's claim, the commands of sessions and of the module functions, the connection attempt's
// result, what happened on the socket, and the clock; it performs what the machine asks for (writes,
// messages to the bound session's stream, wake-ups, log and event lines, connecting, the end of a
// connection). The machine owns the channel's state: nothing else writes it.
//
// The rule this machine keeps: a close frame of the peer decides how the connection ended, also when a
// write failed because of it. After a failed write the machine writes nothing more and waits, for a short
// grace period, so that a close the read side already holds is not lost behind the write's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"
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

struct State {
    StateKind kind = StateKind::Connecting;
    std::optional<std::string> session;  // the owning session: present in Claimed, Started, Stopping and Cancelling

    bool is_bound() const { return session.has_value(); }
    bool bound_to(std::string_view sid) const { return session && *session == sid; }
};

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

// ---------------------------------------------------------------------------------------------------
// Commands: what a claimed session and the module functions ask of the channel. The driver queues them
// for its task, which passes each in as an event.

struct Uplink {  // a claimed session's message; the reply says whether it was written
    ws::Message message;
    std::string session_id;
    rt::oneshot::Sender<Status> reply;
};
struct Cancel {
    std::string session_id;
};
struct Reconnect {};
struct Close {};  // also: the command queue has no senders left
using Command = std::variant<Uplink, Cancel, Reconnect, Close>;

// What a write the machine asked for was for.
enum class WritePurpose : std::uint8_t { Ping, Uplink, Cancel, Close };
enum class WriteResult : std::uint8_t { Ok, Failed, TimedOut };

// Other events.
struct Claim {  // a session asks for the idle channel
    std::string session_id;
};
struct Connected {};  // the connection attempt opened a socket
struct ConnectFailed {
    RunOutcome outcome;
};
struct FrameReceived {
    ws::Message message;  // any kind, Close and Error included
};
struct StreamEnded {};
struct WriteDone {
    WritePurpose purpose;
    WriteResult result;
};
struct TimerFired {};  // `next_wake()` is due
using Event = std::variant<Claim, Uplink, Cancel, Reconnect, Close, Connected, ConnectFailed, FrameReceived,
                           StreamEnded, WriteDone, TimerFired>;

// ---------------------------------------------------------------------------------------------------
// Actions

struct SessionBound {  // the claim succeeded: the session's stream opens
    std::string session_id;
};
struct DeliverToSession {  // onto the bound session's stream
    ws::Message message;
};
struct ReleaseSession {};  // the bound session's stream ends
struct WriteMessage {
    ws::Message message;
    WritePurpose purpose;
    std::optional<std::chrono::milliseconds> timeout;  // a write that takes longer counts as TimedOut
    std::optional<rt::oneshot::Sender<Status>> reply;  // an uplink's: gets the write's status
};
struct WakeWaiters {};
// The server said the channel is ready: the ready log line and the "channel-ready" event.
struct ChannelReady {};
// The socket is dropped, or the connection attempt abandoned.
struct EndConnection {
    RunOutcome outcome;
};
struct RejectChannel {  // refused for good: the rejection's log line and event; no retry
    RunOutcome outcome;
};
struct ReportUnavailable {  // waiting to retry: the log line and "channel-unavailable"
    RunOutcome outcome;
    std::uint32_t attempt;  // failures since the last ready, this one included
    std::uint64_t delay_ms;
};
struct ConnectAgain {};  // the next connection attempt
struct StopChannel {};   // the background task ends
using Action = std::variant<SessionBound, DeliverToSession, ReleaseSession, WriteMessage, WakeWaiters, ChannelReady,
                            EndConnection, RejectChannel, ReportUnavailable, ConnectAgain, StopChannel>;

// ---------------------------------------------------------------------------------------------------
// Between connections

struct ConnectionEnded {  // a connection (or a connection attempt) ended; the channel is not closed
    RunOutcome outcome;
};
struct ServerReady {};  // the server said "channel_ready": the failures counted so far are forgotten
struct RetryDue {};
using MaintenanceEvent = std::variant<ConnectionEnded, ServerReady, Reconnect, Close, RetryDue>;
using MaintenanceAction = std::variant<RejectChannel, ReportUnavailable, ConnectAgain, StopChannel>;

// Decides what the channel does after each connection: refuse for good, or wait a randomised back-off
// (doubling per failure since the last ready, or the delay the server announced) and connect again; a
// reconnect request while waiting draws a new, short delay; a close ends it all.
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

// ---------------------------------------------------------------------------------------------------
// The whole channel

class ChannelCore {
public:
    // Waits of an open connection: for "channel_ready", none, or for the answer to a sent ping.
    enum class Mode : std::uint8_t { AwaitReady, NoDeadline, AwaitPong };

    // The channel starts in Connecting with its first connection attempt under way.
    ChannelCore(std::chrono::milliseconds ping_interval, Options options, std::uint64_t reconnect_jitter_ms);

    std::vector<Action> handle(Event event, Clock::time_point now);

    const State& state() const { return state_; }
    // When a timer is due (pass TimerFired then); the far future when none is.
    Clock::time_point next_wake() const;
    bool connecting() const { return attempting_; }
    bool connected() const { return conn_.has_value(); }
    bool waiting() const { return maintenance_.waiting(); }
    bool stopped() const { return stopped_; }
    // After a failed write: nothing more is written; the machine waits for the peer's close or the grace's end.
    bool reads_only() const { return conn_ && conn_->failed_write; }
    Mode mode() const { return conn_ ? conn_->mode : Mode::AwaitReady; }

private:
    using Actions = std::vector<Action>;

    // An open socket.
    struct Connection {
        Mode mode = Mode::AwaitReady;
        Clock::time_point deadline;
        Clock::time_point next_ping;
        std::optional<std::uint64_t> retry_after_ms;
        // The uplink write in flight: its session and the "type" of its text.
        std::string uplink_session;
        std::string uplink_type;
        // Our own close in flight: how the connection ends once it was written (or not).
        std::optional<RunOutcome> closing;
        // A write failed: its detail, and until when the read side may still show the peer's close.
        std::optional<std::string> failed_write;
        Clock::time_point grace_until;
        bool reconnect_after_end = false;  // asked for meanwhile
    };

    // Moves to a state without a session; a bound session's stream ends.
    void set(Actions& out, StateKind k);
    // Gives a bound session its Close message; the state is left as it is.
    void end_session(Actions& out, std::uint16_t code, const std::string& reason);

    void on_claim(Actions& out, Claim claim);
    void on_connected(Clock::time_point now);
    void on_frame(Actions& out, const ws::Message& m, Clock::time_point now);
    void on_text(Actions& out, const ws::Message& m, Clock::time_point now);
    void on_uplink(Actions& out, Uplink cmd);
    void on_cancel(Actions& out, const std::string& sid);
    void on_reconnect(Actions& out, Clock::time_point now);
    void on_close(Actions& out, Clock::time_point now);
    void on_write_done(Actions& out, const WriteDone& done, Clock::time_point now);
    void on_timer(Actions& out, Clock::time_point now);
    void answered();

    void end(Actions& out, std::uint16_t code, std::string detail, Clock::time_point now, std::string reason = {});
    // The connection or the attempt is over: the session learns how, then refusal or back-off.
    void connection_ended(Actions& out, RunOutcome outcome, Clock::time_point now);
    void maintain(Actions& out, MaintenanceEvent event, Clock::time_point now);

    std::chrono::milliseconds ping_interval_;
    Options options_;
    State state_;
    Maintenance maintenance_;
    bool attempting_ = true;
    std::optional<Connection> conn_;
    bool stopped_ = false;
};

}  // namespace kiv::online_asr::channel
