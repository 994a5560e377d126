/*
 * Turns channel events into lists of actions without touching the socket itself. handle() passes
 * each event to a handler that changes state_ and conn_ and appends actions. When a socket or an
 * attempt ends, connection_ended() tells the session and asks Maintenance, the retry policy, what
 * comes next; maintain() applies its answers to the channel state. Writes are only requested here:
 * their results come back as WriteDone, and uplink state changes wait for that. The caller must
 * send TimerFired at next_wake(), or deadlines, pings and retries stand still.
 */
#include "online_asr/channel_core.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json_in.hpp"

namespace kiv::online_asr::channel {

using nlohmann::json;

namespace {

// Loops because getrandom may return fewer bytes than asked. The top 53 bits are kept, as many as
// a double holds exactly, so the largest result is 1 - 2^-53 and never 1.0.
double os_random_fraction() {
    std::uint64_t bits = 0;
    auto* p = reinterpret_cast<unsigned char*>(&bits);
    std::size_t got = 0;
    while (got < sizeof bits) {
        const ssize_t n = ::getrandom(p + got, sizeof bits - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

// A value that is not an object, or has no string under "type", gives an empty string, which
// on_text() handles like an unknown type.
std::string text_type(const json& j) {
    if (!j.is_object()) return {};
    auto it = j.find("type");
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Negative numbers, fractions such as 5.0 and strings give nullopt, just like a missing key.
std::optional<std::uint64_t> non_negative_integer(const json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Depends on the declaration order of StateKind: Idle, Claimed, Started, Stopping and Cancelling
// must stay adjacent, as on_timer() pings only in these states.
bool is_live(StateKind k) { return k >= StateKind::Idle && k <= StateKind::Cancelling; }

}  // namespace

std::uint64_t random_below(const Options& options, std::uint64_t bound) {
    double u = options.random ? options.random() : os_random_fraction();
    if (!(u >= 0.0)) u = 0.0;  // NaN too
    // An injected source may return 1.0 or more. Capping at the largest double below 1 keeps the
    // result under the bound: 500 yields at most 499.
    u = std::min(u, std::nextafter(1.0, 0.0));
    return static_cast<std::uint64_t>(std::floor(u * static_cast<double>(bound)));
}

bool is_rejection(std::uint16_t code) { return code == 4401 || code == 4403 || code == 4408 || code == 4412; }

// With a first bound of 500 and a cap of 30000, attempt 0 gives 500, attempt 1 gives 1000, attempt
// 5 gives 16000 and attempt 6 gives 30000.
std::uint64_t retry_bound_ms(const Timings& t, std::uint16_t code, std::uint32_t attempt,
                             std::uint64_t reconnect_jitter_ms) {
    if (code == 4413 || code == 4429) return reconnect_jitter_ms;
    const auto first = static_cast<std::uint64_t>(std::max<std::int64_t>(t.backoff_first.count(), 0));
    const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(t.backoff_cap.count(), 0));
    std::uint64_t bound = first;
    // Comparing with half the cap before doubling keeps the product from overflowing or passing
    // the cap: 16000 is above 15000, so it becomes 30000.
    for (std::uint32_t i = 0; i < attempt && bound < cap; ++i) bound = bound > cap / 2 ? cap : bound * 2;
    // Needed when the first bound is already above the cap, since the loop then does not run.
    return std::min(bound, cap);
}


// maintenance_ copies the member options_, as the parameter is already moved from; this needs
// options_ declared before maintenance_. The interval is at least 1 ms because on_timer() divides
// by it.
ChannelCore::ChannelCore(std::chrono::milliseconds ping_interval, Options options, std::uint64_t reconnect_jitter_ms)
    : ping_interval_(std::max(ping_interval, std::chrono::milliseconds(1))),
      options_(std::move(options)),
      maintenance_(options_, reconnect_jitter_ms) {}

// Events that matter without a socket are tested before the conn_ check in the visitor; handlers
// called after it may dereference conn_ freely. Once stopped_ is set, every event gives an empty
// list.
std::vector<Action> ChannelCore::handle(Event event, Clock::time_point now) {
    Actions out;
    if (stopped_) return out;
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Claim>) on_claim(out, std::move(e));
            if constexpr (std::is_same_v<E, Reconnect>) on_reconnect(out, now);
            if constexpr (std::is_same_v<E, Close>) on_close(out, now);
            if constexpr (std::is_same_v<E, Connected>) on_connected(now);
            if constexpr (std::is_same_v<E, ConnectFailed>) {
                // A failure reported after the attempt was abandoned is dropped, so one attempt
                // does not end twice.
                if (attempting_) connection_ended(out, std::move(e.outcome), now);
            }
            if constexpr (std::is_same_v<E, TimerFired>) on_timer(out, now);
            // The rest belongs to an open socket.
            if (!conn_) return;
            if constexpr (std::is_same_v<E, FrameReceived>) on_frame(out, e.message, now);
            if constexpr (std::is_same_v<E, StreamEnded>)
                end(out, 0, conn_->failed_write ? *conn_->failed_write : "stream ended", now);
            if constexpr (std::is_same_v<E, Uplink>) on_uplink(out, std::move(e));
            if constexpr (std::is_same_v<E, Cancel>) on_cancel(out, e.session_id);
            if constexpr (std::is_same_v<E, WriteDone>) on_write_done(out, e, now);
        },
        event);
    return out;
}

// After a failed write only the end of the grace period counts. While an attempt runs there is no
// timer here, hence the far future.
Clock::time_point ChannelCore::next_wake() const {
    if (conn_) {
        if (conn_->failed_write) return conn_->grace_until;
        Clock::time_point wake = conn_->next_ping;
        if (conn_->mode != Mode::NoDeadline) wake = std::min(wake, conn_->deadline);
        return wake;
    }
    if (maintenance_.waiting()) return maintenance_.retry_at();
    return Clock::time_point::max();
}

// Clears the session, so end_session() has to be called first when the session should get a Close
// message; afterwards it delivers nothing.
void ChannelCore::set(Actions& out, StateKind k) {
    state_.kind = k;
    if (state_.session) {
        state_.session.reset();
        out.emplace_back(ReleaseSession{});
    }
}

void ChannelCore::end_session(Actions& out, std::uint16_t code, const std::string& reason) {
    if (state_.is_bound()) out.emplace_back(DeliverToSession{ws::Message::close(code, reason)});
}

void ChannelCore::on_claim(Actions& out, Claim claim) {
    // A claim in any other state produces no action; the missing SessionBound is the only sign of
    // it.
    if (state_.kind != StateKind::Idle) return;
    state_.kind = StateKind::Claimed;
    state_.session = claim.session_id;
    out.emplace_back(SessionBound{std::move(claim.session_id)});
}

void ChannelCore::on_connected(Clock::time_point now) {
    // A socket that opens after its attempt was abandoned is ignored.
    if (!attempting_) return;
    attempting_ = false;
    Connection c;
    c.deadline = now + options_.timings.ready_timeout;
    c.next_ping = now + ping_interval_;  // the timer's immediate first tick is consumed
    conn_ = std::move(c);
}

void ChannelCore::end(Actions& out, std::uint16_t code, std::string detail, Clock::time_point now,
                      std::string reason) {
    // Passes on the delay from the server's "reconnect" message, read here before
    // connection_ended() drops conn_.
    connection_ended(out, RunOutcome{conn_->retry_after_ms, std::move(reason), code, std::move(detail), std::nullopt},
                     now);
}

void ChannelCore::connection_ended(Actions& out, RunOutcome outcome, Clock::time_point now) {
    // Read first, because the reset below discards the flag.
    const bool reconnect_asked = conn_ && conn_->reconnect_after_end;
    conn_.reset();
    attempting_ = false;
    out.emplace_back(EndConnection{outcome});
    // Has to run before set(), which forgets the session.
    end_session(out, outcome.code, outcome.reason.empty() ? std::string("channel disconnected") : outcome.reason);
    if (state_.kind == StateKind::Closed) {
        // The channel was closed while its socket was still open, so Maintenance is told to stop
        // instead of retrying.
        maintain(out, Close{}, now);
        return;
    }
    set(out, StateKind::Disconnected);
    out.emplace_back(WakeWaiters{});
    maintain(out, ConnectionEnded{std::move(outcome)}, now);
    // Works only after ConnectionEnded has put Maintenance into Waiting: it replaces the delay
    // just chosen. After a rejection it has no effect.
    if (reconnect_asked) maintain(out, Reconnect{}, now);
}

void ChannelCore::maintain(Actions& out, MaintenanceEvent event, Clock::time_point now) {
    for (auto& action : maintenance_.handle(std::move(event), now)) {
        if (std::holds_alternative<RejectChannel>(action)) {
            set(out, StateKind::Rejected);
            out.emplace_back(WakeWaiters{});
        } else if (std::holds_alternative<ConnectAgain>(action)) {
            attempting_ = true;
            set(out, StateKind::Connecting);
        } else if (std::holds_alternative<StopChannel>(action)) {
            stopped_ = true;
        }
        // Appended after the state change above, so WakeWaiters comes before RejectChannel in the
        // list.
        std::visit([&](auto& a) { out.emplace_back(std::move(a)); }, action);
    }
}

// AwaitReady is left alone: other traffic does not replace "channel_ready", whose deadline keeps
// running.
void ChannelCore::answered() {
    if (conn_->mode == Mode::AwaitPong) conn_->mode = Mode::NoDeadline;
}

void ChannelCore::on_frame(Actions& out, const ws::Message& m, Clock::time_point now) {
    switch (m.kind) {
        case ws::Message::Kind::Text:
            on_text(out, m, now);
            return;
        case ws::Message::Kind::Ping:  // the connection answered it with a pong already
        case ws::Message::Kind::Pong:
            answered();
            return;
        case ws::Message::Kind::Binary:
            return;
        case ws::Message::Kind::Close:
            // Also after a failed write: the peer's close is how the connection ended.
            end(out, m.close_code(), fmt::format("ws close code={} reason={}", m.close_code(), m.data), now, m.data);
            return;
        case ws::Message::Kind::Error:
            // A read error after a failed write is put down to that write, so the write's detail
            // is reported.
            if (conn_->failed_write) {
                end(out, 0, *conn_->failed_write, now);
                return;
            }
            end(out, 0, "recv error: " + m.data, now);
            return;
    }
}

void ChannelCore::on_text(Actions& out, const ws::Message& m, Clock::time_point now) {
    auto parsed = json_in::parse(m.data);
    if (!parsed) return;  // not JSON: changes nothing, not even an awaited pong
    const json& j = *parsed;
    const std::string type = text_type(j);
    // With the channel closed, the first JSON text of any type ends the connection with code 1000,
    // without waiting for our close frame to be written.
    if (state_.kind == StateKind::Closed) {
        connection_ended(out, RunOutcome{std::nullopt, {}, 1000, "closed", std::nullopt}, now);
        return;
    }
    if (type == "pong") {
        answered();
    } else if (type == "reconnect") {
        answered();
        // Only remembered: the socket stays open and end() uses the delay later. A message without
        // a valid "after_ms" clears an earlier delay.
        conn_->retry_after_ms = non_negative_integer(j, "after_ms");
    } else if (type == "channel_ready") {
        set(out, StateKind::Idle);
        out.emplace_back(WakeWaiters{});
        conn_->mode = Mode::NoDeadline;
        conn_->next_ping = now + ping_interval_;
        maintain(out, ServerReady{}, now);
        out.emplace_back(ChannelReady{});
    } else if (type == "session_closed") {
        answered();
        if (state_.is_bound()) out.emplace_back(DeliverToSession{m});
        const auto code = non_negative_integer(j, "code");
        auto reason_it = j.is_object() ? j.find("reason") : j.end();
        const bool has_reason = j.is_object() && reason_it != j.end() && reason_it->is_string();
        // The session has the raw message already and now gets a Close built from it, before set()
        // ends its stream. A missing code becomes 1000, and only the low 16 bits are kept: 69536
        // turns into 4000.
        end_session(out, code ? static_cast<std::uint16_t>(*code & 0xFFFF) : 1000,
                    has_reason ? reason_it->get<std::string>() : std::string());
        set(out, StateKind::Idle);
        out.emplace_back(WakeWaiters{});
    } else {
        answered();
        if (state_.is_bound()) out.emplace_back(DeliverToSession{m});
    }
}

void ChannelCore::on_uplink(Actions& out, Uplink cmd) {
    // Nothing is written (the reply goes with the command) for another session or after a failed write.
    if (!state_.bound_to(cmd.session_id) || conn_->failed_write) return;
    // The type is noted before the message is moved away; on_write_done() advances the state by
    // it. It stays empty for binary messages, which change no state.
    conn_->uplink_type.clear();
    if (cmd.message.kind == ws::Message::Kind::Text) {
        auto parsed = json_in::parse(cmd.message.data);
        if (parsed) conn_->uplink_type = text_type(*parsed);
    }
    conn_->uplink_session = std::move(cmd.session_id);
    out.emplace_back(WriteMessage{std::move(cmd.message), WritePurpose::Uplink, std::nullopt, std::move(cmd.reply)});
}

void ChannelCore::on_cancel(Actions& out, const std::string& sid) {
    if (!state_.bound_to(sid) || conn_->failed_write) return;
    if (state_.kind == StateKind::Claimed) {
        set(out, StateKind::Idle);  // nothing reached the server yet; no wake-up
        return;
    }
    // In Cancelling a cancel was already requested, so a repeated one writes nothing.
    if (state_.kind != StateKind::Started && state_.kind != StateKind::Stopping) return;
    state_.kind = StateKind::Cancelling;
    out.emplace_back(
        WriteMessage{ws::Message::text(R"({"type":"cancel"})"), WritePurpose::Cancel, std::nullopt, std::nullopt});
}

void ChannelCore::on_reconnect(Actions& out, Clock::time_point now) {
    const auto spread = static_cast<std::uint64_t>(options_.timings.reconnect_spread.count());
    if (attempting_) {  // the attempt is abandoned
        // The random delay travels as retry_after_ms, so Maintenance uses it instead of drawing a
        // back-off: 0 to 1999 ms with the default spread. The abandoned attempt still counts as a
        // failure.
        connection_ended(out, RunOutcome{random_below(options_, spread), {}, 0, "reconnect requested", std::nullopt},
                         now);
        return;
    }
    if (!conn_) {
        maintain(out, Reconnect{}, now);
        return;
    }
    if (conn_->failed_write) {  // the connection is ending anyway: the request shortens the wait after it
        conn_->reconnect_after_end = true;
        return;
    }
    // Kept until the close frame's WriteDone arrives; the state and the bound session stay as they
    // are until then.
    conn_->closing = RunOutcome{random_below(options_, spread), {}, 1012, "reconnect requested", std::nullopt};
    out.emplace_back(
        WriteMessage{ws::Message::close_empty(), WritePurpose::Close, options_.timings.close_write_timeout, std::nullopt});
}

void ChannelCore::on_close(Actions& out, Clock::time_point now) {
    if (state_.kind != StateKind::Closed) {
        set(out, StateKind::Closed);
        out.emplace_back(WakeWaiters{});
    }
    if (conn_) {
        if (conn_->failed_write) return;  // the grace runs out or the peer's close comes
        // A reconnect request may already have a close frame in flight. Then only the outcome is
        // replaced and no second frame is written.
        const bool writing = conn_->closing.has_value();
        conn_->closing = RunOutcome{std::nullopt, {}, 1000, "closed", std::nullopt};
        if (!writing)
            out.emplace_back(WriteMessage{ws::Message::close_empty(), WritePurpose::Close,
                                          options_.timings.close_write_timeout, std::nullopt});
        return;
    }
    attempting_ = false;  // an attempt is abandoned
    maintain(out, Close{}, now);
}

void ChannelCore::on_write_done(Actions& out, const WriteDone& done, Clock::time_point now) {
    // The result is not consulted: written, failed or timed out, our own close ends the
    // connection.
    if (done.purpose == WritePurpose::Close) {
        RunOutcome outcome = conn_->closing ? std::move(*conn_->closing)
                                            : RunOutcome{std::nullopt, {}, 1000, "closed", std::nullopt};
        connection_ended(out, std::move(outcome), now);
        return;
    }
    // Unlike a failed write, a timed-out one ends the connection at once, without a grace period.
    if (done.result == WriteResult::TimedOut) {
        end(out, 0, done.purpose == WritePurpose::Ping ? "ping send timed out" : "send timed out", now);
        return;
    }
    if (done.result == WriteResult::Failed) {
        // The peer's close may already wait on the read side (a write after it fails): read on for a
        // little while before the write's failure is taken as the end.
        switch (done.purpose) {
            case WritePurpose::Ping:
                conn_->failed_write = "ping send failed";
                break;
            case WritePurpose::Uplink:
                conn_->failed_write = "uplink send failed";
                break;
            default:
                conn_->failed_write = "cancel send failed";
                break;
        }
        conn_->grace_until = now + options_.timings.close_grace;
        return;
    }
    if (done.purpose == WritePurpose::Ping) {
        // If a pong is already awaited, its earlier deadline stands; otherwise each new ping would
        // push it back and a silent peer could go unnoticed.
        if (conn_->mode == Mode::NoDeadline) {
            conn_->mode = Mode::AwaitPong;
            conn_->deadline = now + options_.timings.pong_timeout;
        }
        return;
    }
    // The session may have been released during the write; its message must not change the state
    // of an idle channel or of the next owner.
    if (done.purpose == WritePurpose::Uplink && state_.bound_to(conn_->uplink_session)) {
        if (conn_->uplink_type == "start") state_.kind = StateKind::Started;
        if (conn_->uplink_type == "stop") state_.kind = StateKind::Stopping;
        if (conn_->uplink_type == "cancel") state_.kind = StateKind::Cancelling;
    }
}

void ChannelCore::on_timer(Actions& out, Clock::time_point now) {
    if (!conn_) {
        if (maintenance_.waiting()) maintain(out, RetryDue{}, now);
        return;
    }
    if (conn_->failed_write) {
        if (now >= conn_->grace_until) end(out, 0, *conn_->failed_write, now);
        return;
    }
    if (conn_->mode != Mode::NoDeadline && now >= conn_->deadline) {
        end(out, 0, conn_->mode == Mode::AwaitReady ? "channel_ready timeout" : "pong liveness timeout", now);
        return;
    }
    // The step below always lands after now: with a 30 s interval, a ping due at 100 s and now at
    // 165 s, 65 / 30 + 1 makes 3 intervals, so the next is at 190 s.
    if (now < conn_->next_ping) return;
    // Ticks missed meanwhile are skipped.
    conn_->next_ping += ping_interval_ * ((now - conn_->next_ping) / ping_interval_ + 1);
    // The tick is used up even when no ping is sent; otherwise next_wake() would stay in the past.
    if (conn_->mode == Mode::AwaitReady || !is_live(state_.kind)) return;
    out.emplace_back(WriteMessage{ws::Message::text(R"({"type":"ping"})"), WritePurpose::Ping,
                                  options_.timings.ping_write_timeout, std::nullopt});
}

// ---------------------------------------------------------------------------------------------------
// Between connections

Maintenance::Maintenance(Options options, std::uint64_t reconnect_jitter_ms)
    : options_(std::move(options)), reconnect_jitter_ms_(reconnect_jitter_ms) {}

std::vector<MaintenanceAction> Maintenance::handle(MaintenanceEvent event, Clock::time_point now) {
    std::vector<MaintenanceAction> out;
    if (phase_ == Phase::Stopped) return out;
    if (std::holds_alternative<Close>(event)) {
        phase_ = Phase::Stopped;
        out.emplace_back(StopChannel{});
        return out;
    }
    if (std::holds_alternative<ServerReady>(event)) {
        attempt_ = 0;
        return out;
    }
    if (auto* ended = std::get_if<ConnectionEnded>(&event)) {
        // An ending reported while already waiting is ignored, so it neither counts as a failure
        // nor moves the retry.
        if (phase_ != Phase::Connected) return out;
        RunOutcome& o = ended->outcome;
        if (is_rejection(o.code)) {
            phase_ = Phase::Stopped;
            out.emplace_back(RejectChannel{std::move(o)});
            out.emplace_back(StopChannel{});
            return out;
        }
        // An announced delay is taken exactly, 0 included. Otherwise attempt_ is read before it is
        // raised: by default the first failure draws from below 500 ms and is reported as attempt
        // 1.
        const std::uint64_t delay =
            o.retry_after_ms ? *o.retry_after_ms
                             : random_below(options_, retry_bound_ms(options_.timings, o.code, attempt_, reconnect_jitter_ms_));
        // Stays at the maximum, since wrapping to 0 would restart the back-off.
        if (attempt_ != UINT32_MAX) ++attempt_;
        phase_ = Phase::Waiting;
        retry_at_ = now + std::chrono::milliseconds(delay);
        out.emplace_back(ReportUnavailable{std::move(o), attempt_, delay});
        return out;
    }
    if (std::holds_alternative<Reconnect>(event)) {
        // attempt_ is kept, so if the earlier retry fails too, the back-off goes on from where it
        // was.
        if (phase_ == Phase::Waiting)
            retry_at_ = now + std::chrono::milliseconds(random_below(
                                  options_, static_cast<std::uint64_t>(options_.timings.reconnect_spread.count())));
        return out;
    }
    // RetryDue
    if (phase_ == Phase::Waiting && now >= retry_at_) {
        // Connected also covers an attempt in progress, so that its failure is accepted as
        // ConnectionEnded. A RetryDue that comes too early changes nothing.
        phase_ = Phase::Connected;
        out.emplace_back(ConnectAgain{});
    }
    return out;
}

}  // namespace kiv::online_asr::channel
