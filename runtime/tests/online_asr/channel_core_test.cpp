// The persistent channel as a state machine, driven by hand: no sockets, no sleeps. The clock is a
// number of milliseconds after the first connect.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "online_asr/channel_core.hpp"

namespace kiv::online_asr {
namespace {

using namespace std::chrono_literals;
using namespace channel;

constexpr const char* kChannelReady = R"({"type":"channel_ready"})";
constexpr const char* kQuota = "Weekly voice word quota is exhausted.";

// Gives the first action of type A in order, or null. The pointer leads into the vector passed in,
// so a result that is read later needs a named vector; with a temporary it may only be tested for
// null within the same expression.
template <class A>
const A* find(const std::vector<Action>& actions) {
    for (const auto& a : actions)
        if (auto* p = std::get_if<A>(&a)) return p;
    return nullptr;
}

// Null means the connection goes on. Like find(), it points into the given actions, so they must
// outlive the outcome that is read from them.
const RunOutcome* ended(const std::vector<Action>& actions) {
    auto* e = find<EndConnection>(actions);
    return e ? &e->outcome : nullptr;
}

// The last member is left empty: these tests look at the returned actions and wait for no reply to
// the write.
Uplink uplink(ws::Message m, std::string sid) { return Uplink{std::move(m), std::move(sid), {}}; }

// The channel with its first connection open at t0.
class ChannelCore : public ::testing::Test {
protected:
    // Short, fixed timings and a constant random fraction make each deadline and delay an exact
    // number: a bound of 2000 ms, for instance, always draws 1000 ms. The options must be set
    // before fresh(), which builds the core from them.
    ChannelCore() {
        options_.timings.ready_timeout = 5000ms;
        options_.timings.pong_timeout = 10000ms;
        options_.timings.ping_write_timeout = 10000ms;
        options_.timings.close_grace = 1000ms;
        options_.random = [] { return 0.5; };
        fresh();
    }

    Clock::time_point at(std::chrono::milliseconds ms) const { return t0_ + ms; }

    // A new channel whose socket opened at t0.
    void fresh() {
        // Replaces the core along with whatever state an earlier case left in it. The ping period
        // is 15000 ms and the reconnect jitter 800 ms. The time stays t0, so the times of the next
        // case count from the same zero.
        core_.emplace(15000ms, options_, 800);
        core_->handle(Connected{}, t0_);
        downlink_.clear();
    }

    // Passes an event in; what it gives the session's stream is kept for `downlink()`.
    std::vector<Action> handle(Event e, std::chrono::milliseconds when = 0ms) {
        // The time is counted from t0 and not from the previous event. A call that leaves it out
        // happens at 0 ms, so a test that needs later times must pass them itself.
        auto out = core_->handle(std::move(e), at(when));
        for (const auto& a : out)
            if (auto* d = std::get_if<DeliverToSession>(&a)) downlink_.push_back(d->message);
        return out;
    }

    StateKind kind() const { return core_->state().kind; }

    // The channel is ready and session "s1" owns it.
    void ready_and_claimed() {
        // Ready arrives at 0 ms here, which puts the first ping of such a channel at 15000 ms.
        handle(FrameReceived{ws::Message::text(kChannelReady)});
        auto claimed = handle(Claim{"s1"});
        ASSERT_TRUE(find<SessionBound>(claimed));
        EXPECT_EQ(find<SessionBound>(claimed)->session_id, "s1");
        ASSERT_EQ(kind(), StateKind::Claimed);
    }

    // The session's start frame went out.
    void started() {
        // Asking for the write is not enough: the state is still Claimed until the WriteDone below
        // reports that the start frame went out.
        auto w = handle(uplink(ws::Message::text(R"({"type":"start"})"), "s1"));
        ASSERT_EQ(w.size(), 1u);
        handle(WriteDone{WritePurpose::Uplink, WriteResult::Ok});
        ASSERT_EQ(kind(), StateKind::Started);
    }

    // A new connection, ready, with session "s1" started on it.
    void fresh_started_session() {
        fresh();
        ready_and_claimed();
        started();
    }

    // What the session's stream was given since the last look.
    std::vector<ws::Message> downlink() { return std::exchange(downlink_, {}); }

    Options options_;
    Clock::time_point t0_ = Clock::now();
    // Optional so that fresh() can build a new core in place for each case of a loop.
    std::optional<channel::ChannelCore> core_;
    // Collects over several events until downlink() takes the messages out or fresh() clears them.
    std::vector<ws::Message> downlink_;
};

// The channel refused with a close that the read side took before a write went out: the write fails, and
// the close (already in the read side's queue) decides the outcome, for every kind of write.
TEST_F(ChannelCore, CloseAlreadyReceivedDecidesOverTheWriteItMadeFail) {
    struct Case {
        const char* name;
        WritePurpose purpose;
        const char* detail;  // the end when no close comes
    };
    const std::vector<Case> cases = {
        {"audio write", WritePurpose::Uplink, "uplink send failed"},
        {"ping", WritePurpose::Ping, "ping send failed"},
        {"cancel", WritePurpose::Cancel, "cancel send failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A core that has ended answers no further events, so each case needs its own.
        fresh_started_session();

        // The write the session (or the channel) asked for.
        std::vector<Action> asked;
        // The audio and the cancel are asked for by the session at 400 ms. The ping comes from the
        // channel's own timer, which is due one period after ready: 0 + 15000 ms.
        if (c.purpose == WritePurpose::Uplink) asked = handle(uplink(ws::Message::binary("pcm"), "s1"), 400ms);
        if (c.purpose == WritePurpose::Ping) asked = handle(TimerFired{}, 15000ms);
        if (c.purpose == WritePurpose::Cancel) asked = handle(Cancel{"s1"}, 400ms);
        auto* w = find<WriteMessage>(asked);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->purpose, c.purpose);

        // It fails: no end yet, only reading until the grace is over.
        auto failed = handle(WriteDone{c.purpose, WriteResult::Failed}, 15001ms);
        EXPECT_FALSE(ended(failed));
        // While it only reads, the channel can still find out why the write failed, and that
        // reason is worth more than the bare failure.
        EXPECT_TRUE(core_->reads_only());
        // The grace runs from the failed write: 15001 + 1000 = 16001 ms.
        EXPECT_EQ(core_->next_wake(), at(16001ms));

        // The close that was waiting on the read side.
        auto closed = handle(FrameReceived{ws::Message::close(4403, kQuota)}, 15001ms);
        const RunOutcome* out = ended(closed);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->code, 4403);
        EXPECT_EQ(out->reason, kQuota);
        // The detail is the one of the close. Had the write's failure won, it would be a text such
        // as "ping send failed" with code 0, and the refusal would be taken for a fault worth a
        // retry.
        EXPECT_EQ(out->detail, fmt::format("ws close code=4403 reason={}", kQuota));
        EXPECT_TRUE(is_rejection(out->code));
        // Nothing happens after the end.
        EXPECT_TRUE(handle(FrameReceived{ws::Message::text(kChannelReady)}, 15002ms).empty());
    }
}

// Without a close the write's failure is the end: at the end of the grace, or when the read side ends.
TEST_F(ChannelCore, WriteFailureWithoutACloseEndsWithTheWritesDetail) {
    struct Case {
        const char* name;
        std::function<Event()> then;
        std::chrono::milliseconds when;
    };
    // The write fails at 500 ms, so the grace of 1000 ms is over at 1500 ms. A timer at 1499 ms
    // must change nothing, while a read error or the end of the stream at 600 ms ends the
    // connection early, since no close can come any more.
    const std::vector<Case> cases = {
        {"grace over", [] { return Event(TimerFired{}); }, 1500ms},
        {"grace not over yet", [] { return Event(TimerFired{}); }, 1499ms},
        {"read error", [] { return Event(FrameReceived{ws::Message{ws::Message::Kind::Error, "reset", {}, "connection_error"}}); },
         600ms},
        {"end of stream", [] { return Event(StreamEnded{}); }, 600ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_started_session();
        ASSERT_TRUE(find<WriteMessage>(handle(uplink(ws::Message::binary("pcm"), "s1"), 400ms)));
        ASSERT_FALSE(ended(handle(WriteDone{WritePurpose::Uplink, WriteResult::Failed}, 500ms)));
        // Frames that come meanwhile still reach the session.
        handle(FrameReceived{ws::Message::text(R"({"type":"partial","text":"a"})")}, 550ms);
        ASSERT_EQ(downlink().size(), 1u);

        // The event is built by a function because handle() takes it over by value and the check
        // below needs another one to look at.
        auto actions = handle(c.then(), c.when);
        const RunOutcome* out = ended(actions);
        // Picks out the 1499 ms case by its time and event type. The read side's two cases are
        // also earlier than 1500 ms but must end.
        if (c.when < 1500ms && std::holds_alternative<TimerFired>(c.then())) {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out);
        // Code 0 says that no close code was received, which keeps this end apart from a refusal.
        EXPECT_EQ(out->code, 0);
        EXPECT_EQ(out->detail, "uplink send failed");
        EXPECT_TRUE(out->reason.empty());
    }
}

// A close received together with a session's write (before the driver hands the write over) ends the
// connection at once; the write is never asked for.
TEST_F(ChannelCore, CloseBeforeTheWriteEndsAtOnce) {
    ready_and_claimed();
    started();
    auto closed = handle(FrameReceived{ws::Message::close(4403, kQuota)}, 400ms);
    ASSERT_TRUE(ended(closed));
    EXPECT_EQ(ended(closed)->code, 4403);
    // The empty result shows that an ended channel drops the session's audio and asks for no write
    // on the dead socket.
    EXPECT_TRUE(handle(uplink(ws::Message::binary("pcm"), "s1"), 401ms).empty());
}

// Timers of the loop against the injected clock: the ready deadline, the first ping one period after
// ready, the pong deadline, and a write that takes too long.
TEST_F(ChannelCore, ReadyDeadlinePingsAndPongDeadline) {
    // Nothing but Connected has happened, at 0 ms, so the only deadline is the one for ready: 0 +
    // 5000 ms.
    EXPECT_EQ(core_->next_wake(), at(5000ms));
    EXPECT_TRUE(handle(TimerFired{}, 4999ms).empty());
    {
        // A second core runs into the deadline here, since ending the fixture's core would leave
        // nothing for the steps that follow.
        channel::ChannelCore never_ready(15000ms, options_, 800);
        never_ready.handle(Connected{}, t0_);
        auto out = never_ready.handle(TimerFired{}, at(5000ms));
        ASSERT_TRUE(ended(out));
        EXPECT_EQ(ended(out)->detail, "channel_ready timeout");
    }

    // Ready at 1000 ms takes the ready deadline away and starts the ping period: 1000 + 15000 =
    // 16000 ms.
    auto ready = handle(FrameReceived{ws::Message::text(kChannelReady)}, 1000ms);
    EXPECT_TRUE(find<ChannelReady>(ready));
    EXPECT_TRUE(find<WakeWaiters>(ready));
    EXPECT_EQ(kind(), StateKind::Idle);
    EXPECT_EQ(core_->mode(), channel::ChannelCore::Mode::NoDeadline);
    EXPECT_EQ(core_->next_wake(), at(16000ms));  // one period after ready

    auto tick = handle(TimerFired{}, 16000ms);
    auto* ping = find<WriteMessage>(tick);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->message.data, R"({"type":"ping"})");
    EXPECT_EQ(ping->timeout, std::optional(10000ms));
    // The pong deadline counts from the finished write, not from the request for it: 16010 + 10000
    // = 26010 ms. A slow write therefore does not shorten the time the server has to answer.
    handle(WriteDone{WritePurpose::Ping, WriteResult::Ok}, 16010ms);
    EXPECT_EQ(core_->mode(), channel::ChannelCore::Mode::AwaitPong);
    EXPECT_EQ(core_->next_wake(), at(26010ms));

    // A text that is not JSON is no answer; any JSON text is.
    handle(FrameReceived{ws::Message::text("not json")}, 16020ms);
    EXPECT_EQ(core_->mode(), channel::ChannelCore::Mode::AwaitPong);
    handle(FrameReceived{ws::Message::text(R"({"type":"pong"})")}, 16030ms);
    EXPECT_EQ(core_->mode(), channel::ChannelCore::Mode::NoDeadline);

    // The second ping keeps the rhythm of the first: 16000 + 15000 = 31000 ms, whatever the time
    // of the write or the pong.
    ASSERT_TRUE(find<WriteMessage>(handle(TimerFired{}, 31000ms)));
    handle(WriteDone{WritePurpose::Ping, WriteResult::Ok}, 31000ms);
    // No frame came after the write at 31000 ms, so the connection counts as dead at 31000 + 10000
    // = 41000 ms.
    auto silent = handle(TimerFired{}, 41000ms);
    ASSERT_TRUE(ended(silent));
    EXPECT_EQ(ended(silent)->detail, "pong liveness timeout");
}

// The ping is asked for at 15000 ms and may take 10000 ms to write. A timed-out write ends the
// connection at once, unlike a failed one, which first leaves a grace for a close that may be
// waiting.
TEST_F(ChannelCore, PingWriteThatTimesOutEndsTheConnection) {
    handle(FrameReceived{ws::Message::text(kChannelReady)});
    ASSERT_TRUE(find<WriteMessage>(handle(TimerFired{}, 15000ms)));
    auto out = handle(WriteDone{WritePurpose::Ping, WriteResult::TimedOut}, 25000ms);
    ASSERT_TRUE(ended(out));
    EXPECT_EQ(ended(out)->detail, "ping send timed out");
    EXPECT_EQ(ended(out)->code, 0);
}

// Reconnect and close write an empty close frame first and end after it, whatever the write gave; the
// reconnect's retry delay comes from the injected random source.
TEST_F(ChannelCore, ReconnectAndCloseEndAfterTheirCloseFrame) {
    // Each write result gets its own core, as the first end would use up a shared one.
    for (WriteResult r : {WriteResult::Ok, WriteResult::Failed, WriteResult::TimedOut}) {
        channel::ChannelCore core(15000ms, options_, 800);
        core.handle(Connected{}, t0_);
        auto asked = core.handle(Reconnect{}, at(0ms));
        auto* w = find<WriteMessage>(asked);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->message.kind, ws::Message::Kind::Close);
        // The frame on the wire carries no code. The 1012 below is the channel's own account of
        // why it ended.
        EXPECT_FALSE(w->message.code);
        auto out = core.handle(WriteDone{WritePurpose::Close, r}, at(1ms));
        ASSERT_TRUE(ended(out));
        EXPECT_EQ(ended(out)->code, 1012);
        EXPECT_EQ(ended(out)->retry_after_ms, std::optional<std::uint64_t>(1000));  // 0.5 × 2000
        EXPECT_EQ(ended(out)->detail, "reconnect requested");
    }
    auto asked = handle(Close{});
    // The state is Closed as soon as the close is asked for, before its frame is written, so no
    // session can claim the channel in between.
    EXPECT_EQ(kind(), StateKind::Closed);
    EXPECT_TRUE(find<WakeWaiters>(asked));
    auto out = handle(WriteDone{WritePurpose::Close, WriteResult::Ok});
    ASSERT_TRUE(ended(out));
    EXPECT_EQ(ended(out)->code, 1000);
    EXPECT_EQ(ended(out)->detail, "closed");
    // No delay is given because a closed channel is not meant to connect again, in contrast to the
    // reconnect above.
    EXPECT_FALSE(ended(out)->retry_after_ms);
}

// The server's own messages: the announced retry delay, session_closed with and without members, and
// frames for the bound session.
TEST_F(ChannelCore, ServerMessagesMoveTheStateAndReachTheSession) {
    ready_and_claimed();
    started();
    // The announced delay is only remembered here. It shows up at the end of the connection
    // further down, and the message itself is not passed to the session.
    handle(FrameReceived{ws::Message::text(R"({"type":"reconnect","after_ms":1500})")});
    handle(FrameReceived{ws::Message::text(R"({"type":"final","text":"hi"})")});
    auto closed = handle(FrameReceived{ws::Message::text(R"({"type":"session_closed","code":4403,"reason":"r"})")});
    EXPECT_TRUE(find<WakeWaiters>(closed));
    EXPECT_EQ(kind(), StateKind::Idle);
    auto got = downlink();
    // Three messages from two frames: the final text, the session_closed text as it came, and a
    // close made from its code and reason. The session thus sees the same kind of end as on a
    // socket of its own.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, R"({"type":"final","text":"hi"})");
    EXPECT_EQ(got[1].kind, ws::Message::Kind::Text);
    EXPECT_EQ(got[2].kind, ws::Message::Kind::Close);
    EXPECT_EQ(got[2].code, std::optional<std::uint16_t>(4403));
    EXPECT_EQ(got[2].data, "r");

    // This close ends the connection, while session_closed ended just the session. Its outcome
    // takes code 1001 from the frame and the 1500 ms from the earlier reconnect message.
    auto end = handle(FrameReceived{ws::Message::close(1001, "")});
    ASSERT_TRUE(ended(end));
    EXPECT_EQ(ended(end)->retry_after_ms, std::optional<std::uint64_t>(1500));
    EXPECT_EQ(ended(end)->code, 1001);
}

// A session's writes move the bound states only after they went out, and only for the session bound.
TEST_F(ChannelCore, UplinkOfAnotherSessionIsNotWrittenAndCancelFollowsTheState) {
    ready_and_claimed();
    // The session "other" does not own the channel, so its start frame gives no actions and s1
    // keeps its claim.
    EXPECT_TRUE(handle(uplink(ws::Message::text(R"({"type":"start"})"), "other")).empty());
    // Cancel before the start frame frees the channel without writing: the session's stream just ends.
    auto early = handle(Cancel{"s1"});
    EXPECT_FALSE(find<WriteMessage>(early));
    EXPECT_TRUE(find<ReleaseSession>(early));
    EXPECT_EQ(kind(), StateKind::Idle);

    // The channel is Idle again after the release, so the same connection can be claimed a second
    // time.
    ready_and_claimed();
    started();
    auto stop = handle(uplink(ws::Message::text(R"({"type":"stop"})"), "s1"));
    ASSERT_TRUE(find<WriteMessage>(stop));
    // The stop has been asked for but not yet written. Only the WriteDone that follows moves the
    // state on.
    EXPECT_EQ(kind(), StateKind::Started);
    handle(WriteDone{WritePurpose::Uplink, WriteResult::Ok});
    EXPECT_EQ(kind(), StateKind::Stopping);
    auto cancel = handle(Cancel{"s1"});
    ASSERT_TRUE(find<WriteMessage>(cancel));
    EXPECT_EQ(find<WriteMessage>(cancel)->message.data, R"({"type":"cancel"})");
    // Cancel differs from start and stop: the state changes with the request, without waiting for
    // the write to finish.
    EXPECT_EQ(kind(), StateKind::Cancelling);
}

// With the default timings the bound is 500 ms doubled per attempt and held at 30000 ms: attempt 5
// gives 500 × 32 = 16000, and attempt 6 would give 32000 and is cut to 30000.
TEST(ChannelBackOff, BoundsDoubleFromTheFirstUpToTheCap) {
    Timings t;
    std::vector<std::uint64_t> bounds;
    for (std::uint32_t a = 0; a < 9; ++a) bounds.push_back(retry_bound_ms(t, 1006, a, 7));
    EXPECT_EQ(bounds, (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    // The largest attempt number must still give the cap, so the doubling may not overflow or wrap
    // to a small delay.
    EXPECT_EQ(retry_bound_ms(t, 1006, UINT32_MAX, 7), 30000u);
    // Code 4429 gives the jitter bound passed as the last argument, here 7, and takes no account
    // of the attempt.
    EXPECT_EQ(retry_bound_ms(t, 4429, 3, 7), 7u);
    t.backoff_first = 10ms;
    t.backoff_cap = 50ms;
    EXPECT_EQ(retry_bound_ms(t, 0, 0, 0), 10u);
    EXPECT_EQ(retry_bound_ms(t, 0, 2, 0), 40u);
    // The cap also holds for changed timings: 10 × 8 = 80 ms is over 50 ms.
    EXPECT_EQ(retry_bound_ms(t, 0, 3, 0), 50u);
    Options o;
    o.random = [] { return 0.999999; };
    // The draw is rounded down: 0.999999 × 2000 = 1999.998 gives 1999, so the bound itself is
    // never reached.
    EXPECT_EQ(random_below(o, 2000), 1999u);
    o.random = [] { return 7.0; };  // out of range is held below 1
    EXPECT_EQ(random_below(o, 2000), 1999u);
}

// One step of the channel between its connections: an event at a time (ms after the start) and the
// actions it gives, written as text.
struct MaintenanceStep {
    MaintenanceEvent event;
    int at_ms;
    std::vector<std::string> actions;
};

// Reason and detail are fixed fillers, since describe() prints neither for the actions between
// connections. What the scripts vary is the code and the server's retry delay.
RunOutcome outcome_with(std::uint16_t code, std::optional<std::uint64_t> retry_after = std::nullopt) {
    return RunOutcome{retry_after, "why", code, "detail", std::nullopt};
}

// Turns an action into text so that a whole list can be compared at once and a mismatch can be
// read in the test output. Whatever matches none of the checks comes out as "stop", so a new kind
// of action needs its own line here.
std::string describe(const MaintenanceAction& a) {
    if (auto* r = std::get_if<RejectChannel>(&a)) return fmt::format("rejected code={}", r->outcome.code);
    if (auto* u = std::get_if<ReportUnavailable>(&a))
        return fmt::format("unavailable code={} attempt={} delay={}", u->outcome.code, u->attempt, u->delay_ms);
    if (std::holds_alternative<ConnectAgain>(a)) return "connect";
    return "stop";
}

// Back-off, refusal, reconnect and close between connections, with random fractions of 0.5, the first
// back-off bound 500 ms, a reconnect spread of 2000 ms and a reconnect jitter of 800 ms.
TEST(ChannelMaintenance, BackOffRefusalReconnectAndClose) {
    struct Script {
        const char* name;
        std::vector<MaintenanceStep> steps;
    };
    // Half of each bound is drawn. Failures give 250, 500 and 1000 ms from bounds of 500, 1000 and
    // 2000, each counted from its own end: 300 + 500 = 800, then 900 + 1000 = 1900. The jitter
    // codes give 800 × 0.5 = 400 ms at whatever attempt, and an announced delay is used as it is.
    // A reconnect request at 100 ms replaces a wait of 60000 ms by 2000 × 0.5 = 1000 ms, so the
    // retry is due at 1100 ms.
    const std::vector<Script> scripts = {
        {"failures double the bound until the server says ready",
         {{ConnectionEnded{outcome_with(1006)}, 0, {"unavailable code=1006 attempt=1 delay=250"}},
          {RetryDue{}, 249, {}},
          {RetryDue{}, 250, {"connect"}},
          {ConnectionEnded{outcome_with(0)}, 300, {"unavailable code=0 attempt=2 delay=500"}},
          {RetryDue{}, 800, {"connect"}},
          {ConnectionEnded{outcome_with(1011)}, 900, {"unavailable code=1011 attempt=3 delay=1000"}},
          {RetryDue{}, 1900, {"connect"}},
          {ServerReady{}, 2000, {}},
          {ConnectionEnded{outcome_with(1006)}, 3000, {"unavailable code=1006 attempt=1 delay=250"}}}},
        {"the server's announced delay and the jitter codes",
         {{ConnectionEnded{outcome_with(1012, 1234)}, 0, {"unavailable code=1012 attempt=1 delay=1234"}},
          {RetryDue{}, 1234, {"connect"}},
          {ConnectionEnded{outcome_with(4429)}, 2000, {"unavailable code=4429 attempt=2 delay=400"}},
          {RetryDue{}, 2400, {"connect"}},
          {ConnectionEnded{outcome_with(4413)}, 2500, {"unavailable code=4413 attempt=3 delay=400"}}}},
        {"a refusal stops the channel: nothing is tried again",
         {{ConnectionEnded{outcome_with(1006)}, 0, {"unavailable code=1006 attempt=1 delay=250"}},
          {RetryDue{}, 250, {"connect"}},
          {ConnectionEnded{outcome_with(4403)}, 300, {"rejected code=4403", "stop"}},
          {RetryDue{}, 10000, {}},
          {Reconnect{}, 10000, {}},
          {ConnectionEnded{outcome_with(0)}, 10000, {}},
          {Close{}, 10000, {}}}},
        {"a reconnect request while waiting draws a short delay; while connected it changes nothing",
         {{Reconnect{}, 0, {}},
          {ConnectionEnded{outcome_with(1012, 60000)}, 0, {"unavailable code=1012 attempt=1 delay=60000"}},
          {Reconnect{}, 100, {}},
          {RetryDue{}, 1099, {}},
          {RetryDue{}, 1100, {"connect"}}}},
        {"a close while waiting stops the channel",
         {{ConnectionEnded{outcome_with(0)}, 0, {"unavailable code=0 attempt=1 delay=250"}},
          {Close{}, 100, {"stop"}},
          {RetryDue{}, 250, {}}}},
        {"a close while connected stops the channel",
         {{Close{}, 0, {"stop"}}, {ConnectionEnded{outcome_with(0)}, 0, {}}}},
    };
    // Each of these codes must stop a new object on its first end. No delay is reported, because
    // nothing will be tried again.
    for (const std::uint16_t refusal : {4401, 4403, 4408, 4412}) {
        SCOPED_TRACE(refusal);
        Options o;
        o.random = [] { return 0.5; };
        Maintenance m(o, 800);
        std::vector<std::string> got;
        for (const auto& a : m.handle(ConnectionEnded{outcome_with(refusal)}, Clock::now())) got.push_back(describe(a));
        EXPECT_EQ(got, (std::vector<std::string>{fmt::format("rejected code={}", refusal), "stop"}));
        EXPECT_TRUE(m.stopped());
    }
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        Options o;
        o.random = [] { return 0.5; };
        Maintenance m(o, 800);
        // The step times count from this one start, so a step's delay is its own time minus that
        // of the end before it.
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            // Names the step by its index next to the script's name, as the same event can occur
            // several times in a script.
            SCOPED_TRACE(i);
            const auto& step = script.steps[i];
            std::vector<std::string> got;
            for (const auto& a : m.handle(step.event, t0 + std::chrono::milliseconds(step.at_ms))) got.push_back(describe(a));
            EXPECT_EQ(got, step.actions);
        }
    }
}


// ---------------------------------------------------------------------------------------------------
// The whole channel: claims, connection ends, refusal, back-off, reconnect and close as events, each
// step with the actions it gives, written as text.

std::string describe(const Action& a) {
    // The same idea as for the maintenance actions, over all actions of the whole channel. Here,
    // too, the last line answers "stop" for anything not matched above.
    if (auto* b = std::get_if<SessionBound>(&a)) return "bound " + b->session_id;
    if (auto* d = std::get_if<DeliverToSession>(&a)) {
        // A close is written with its code and reason, so an empty reason leaves a space at the
        // end, as in "deliver close 1000 ". The expected texts must contain that space.
        if (d->message.kind == ws::Message::Kind::Close) return fmt::format("deliver close {} {}", d->message.close_code(), d->message.data);
        return "deliver " + d->message.data;
    }
    if (std::holds_alternative<ReleaseSession>(a)) return "release";
    if (auto* w = std::get_if<WriteMessage>(&a)) {
        // Indexed by the number of the purpose, so these texts must stay in the order of the
        // WritePurpose enumerators.
        static const char* const kPurposes[] = {"ping", "uplink", "cancel", "close"};
        return fmt::format("write {}", kPurposes[static_cast<int>(w->purpose)]);
    }
    if (std::holds_alternative<WakeWaiters>(a)) return "wake";
    if (std::holds_alternative<ChannelReady>(a)) return "ready";
    if (auto* e = std::get_if<EndConnection>(&a)) return fmt::format("end {} {}", e->outcome.code, e->outcome.detail);
    if (auto* r = std::get_if<RejectChannel>(&a)) return fmt::format("rejected code={}", r->outcome.code);
    if (auto* u = std::get_if<ReportUnavailable>(&a))
        return fmt::format("unavailable code={} attempt={} delay={}", u->outcome.code, u->attempt, u->delay_ms);
    if (std::holds_alternative<ConnectAgain>(a)) return "connect";
    return "stop";
}

// Events that can be written down again and again (an uplink carries a reply that cannot be copied).
using MakeEvent = std::function<Event()>;
// Keeps a copy of the event and gives a new copy per call, so it suits only events that can be
// copied.
template <class E>
MakeEvent event_of(E e) {
    return [e] { return Event(e); };
}
MakeEvent server_frame(ws::Message m) { return [m] { return Event(FrameReceived{m}); }; }
MakeEvent server_text(const char* t) { return server_frame(ws::Message::text(t)); }
// Builds the uplink anew on each call, because a finished one could not be copied out of the
// lambda. The two pointers are captured as they are, so the strings must outlive the step;
// literals do.
MakeEvent session_sends(const char* sid, const char* t) { return [=] { return Event(uplink(ws::Message::text(t), sid)); }; }
MakeEvent written(WritePurpose p, WriteResult r = WriteResult::Ok) { return event_of(WriteDone{p, r}); }
// Stands for an attempt that never became a connection. With an HTTP status the detail reads "http
// 401", without one "refused"; the code is given separately and is not worked out from the status.
MakeEvent failed_connect(std::uint16_t code, std::optional<unsigned> http = std::nullopt) {
    return event_of(ConnectFailed{RunOutcome{std::nullopt, {}, code, http ? fmt::format("http {}", *http) : "refused", http}});
}

// One event with its time after the script's start and the exact list of actions it must give, in
// order. An empty list is a check as well: the event must do nothing.
struct ChannelStep {
    MakeEvent event;
    int at_ms;
    std::vector<std::string> actions;
    // Left empty, the state after the step is not checked.
    std::optional<StateKind> then = std::nullopt;  // the state after the step
};

struct ChannelScript {
    const char* name;
    std::vector<ChannelStep> steps;
};

// With random fractions of 0.5, a ready deadline of 5 s, a ping period of 15 s, the first back-off
// bound 500 ms, a reconnect spread of 2000 ms and a reconnect jitter of 800 ms.
void run_scripts(const std::vector<ChannelScript>& scripts) {
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        Options o;
        o.timings.ready_timeout = 5000ms;
        o.random = [] { return 0.5; };
        // Each script begins with a core that has seen no event, so it is still connecting. A
        // script that needs an open socket must send Connected first.
        channel::ChannelCore core(15000ms, o, 800);
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = script.steps[i];
            std::vector<std::string> got;
            for (const auto& a : core.handle(step.event(), t0 + std::chrono::milliseconds(step.at_ms)))
                got.push_back(describe(a));
            // A mismatch does not stop the script, so one wrong step can make later ones fail too.
            // The first failure reported is the one to look at.
            EXPECT_EQ(got, step.actions);
            if (step.then) {
                EXPECT_EQ(core.state().kind, *step.then);
            }
        }
    }
}

const char* const kStart = R"({"type":"start"})";
const char* const kFinal = R"({"type":"final","text":"hi"})";
const char* const kSessionClosed = R"({"type":"session_closed"})";

// The claim made at 1 ms is not kept for later: ready gives "wake" and "ready" but no "bound", and
// the session has to claim again. While a is bound, b can neither claim nor write. The
// session_closed text has no code, so the session gets a close with 1000. In the second script the
// lost socket gives the session a close with code 0 before the release, and the retry is due after
// 500 × 0.5 = 250 ms.
TEST(ChannelMachine, ClaimTakesOnlyTheIdleChannelForOneSessionAtATime) {
    run_scripts({
        {"claims while connecting, bound and after the session",
         {{event_of(Claim{"a"}), 0, {}, StateKind::Connecting},
          {event_of(Connected{}), 0, {}, StateKind::Connecting},
          {event_of(Claim{"a"}), 1, {}, StateKind::Connecting},
          {server_text(kChannelReady), 2, {"wake", "ready"}, StateKind::Idle},
          {event_of(Claim{"a"}), 3, {"bound a"}, StateKind::Claimed},
          {event_of(Claim{"b"}), 4, {}, StateKind::Claimed},
          {session_sends("b", kStart), 5, {}, StateKind::Claimed},
          {session_sends("a", kStart), 6, {"write uplink"}, StateKind::Claimed},
          {written(WritePurpose::Uplink), 7, {}, StateKind::Started},
          {server_text(kFinal), 8, {std::string("deliver ") + kFinal}, StateKind::Started},
          {server_text(kSessionClosed), 9,
           {std::string("deliver ") + kSessionClosed, "deliver close 1000 ", "release", "wake"}, StateKind::Idle},
          {event_of(Claim{"b"}), 10, {"bound b"}, StateKind::Claimed}}},
        {"a claimed channel that loses its connection ends the session, then waits",
         {{event_of(Connected{}), 0, {}},
          {server_text(kChannelReady), 1, {"wake", "ready"}},
          {event_of(Claim{"a"}), 2, {"bound a"}},
          {event_of(StreamEnded{}), 3,
           {"end 0 stream ended", "deliver close 0 channel disconnected", "release", "wake",
            "unavailable code=0 attempt=1 delay=250"},
           StateKind::Disconnected},
          {event_of(Claim{"b"}), 4, {}, StateKind::Disconnected}}},
    });
}

// The waits follow from the ends: 100 + 250 = 350, 400 + 500 = 900, and 5900 + 1000 = 6900 ms. The
// end at 5900 is the ready deadline, 5000 ms after the socket opened at 900. That open socket did
// not reset the attempts, as the next end still counts as the third; only ready at 7000 did, so
// the last delay is 250 again. In the second script 20 + 1234 = 1254 and 1300 + 400 = 1700 ms.
TEST(ChannelMachine, FailuresAreRetriedWithADoublingBackOffThatReadyResets) {
    run_scripts({
        {"socket ends, a refused attempt and a missing ready double the bound; ready starts it afresh",
         {{event_of(Connected{}), 0, {}},
          {server_text(kChannelReady), 10, {"wake", "ready"}},
          {server_frame(ws::Message::close(1006, "")), 100,
           {"end 1006 ws close code=1006 reason=", "wake", "unavailable code=1006 attempt=1 delay=250"},
           StateKind::Disconnected},
          {event_of(TimerFired{}), 349, {}, StateKind::Disconnected},
          {event_of(TimerFired{}), 350, {"connect"}, StateKind::Connecting},
          {failed_connect(0), 400, {"end 0 refused", "wake", "unavailable code=0 attempt=2 delay=500"},
           StateKind::Disconnected},
          {event_of(TimerFired{}), 900, {"connect"}, StateKind::Connecting},
          {event_of(Connected{}), 900, {}, StateKind::Connecting},
          {event_of(TimerFired{}), 5900,
           {"end 0 channel_ready timeout", "wake", "unavailable code=0 attempt=3 delay=1000"}},
          {event_of(TimerFired{}), 6900, {"connect"}},
          {event_of(Connected{}), 6950, {}},
          {server_text(kChannelReady), 7000, {"wake", "ready"}, StateKind::Idle},
          {event_of(StreamEnded{}), 8000, {"end 0 stream ended", "wake", "unavailable code=0 attempt=1 delay=250"}}}},
        {"the announced delay, and the jitter after 4429",
         {{event_of(Connected{}), 0, {}},
          {server_text(R"({"type":"reconnect","after_ms":1234})"), 10, {}},
          {server_frame(ws::Message::close(1012, "")), 20,
           {"end 1012 ws close code=1012 reason=", "wake", "unavailable code=1012 attempt=1 delay=1234"}},
          {event_of(TimerFired{}), 1254, {"connect"}},
          {failed_connect(4429, 429), 1300, {"end 4429 http 429", "wake", "unavailable code=4429 attempt=2 delay=400"}},
          {event_of(TimerFired{}), 1700, {"connect"}, StateKind::Connecting}}},
    });
}

// A refused channel stays refused: whatever comes afterwards, it never connects again (so the refused
// token is never offered again) and nobody claims it.
TEST(ChannelMachine, RefusalIsFinalAndNeverReconnects) {
    // Appended to each refusal script. These are events that would otherwise move the channel on,
    // at times far beyond the delays used here, and each must give nothing and leave the state
    // Rejected. The second timer, at 400000 ms, shows that no retry is merely postponed.
    const std::vector<ChannelStep> afterwards = {
        {event_of(TimerFired{}), 100000, {}, StateKind::Rejected},
        {event_of(Reconnect{}), 100001, {}, StateKind::Rejected},
        {event_of(Connected{}), 100002, {}, StateKind::Rejected},
        {failed_connect(0), 100003, {}, StateKind::Rejected},
        {event_of(Claim{"b"}), 100004, {}, StateKind::Rejected},
        {server_text(kChannelReady), 100005, {}, StateKind::Rejected},
        {event_of(TimerFired{}), 400000, {}, StateKind::Rejected},
    };
    auto with_afterwards = [&](std::vector<ChannelStep> steps) {
        steps.insert(steps.end(), afterwards.begin(), afterwards.end());
        return steps;
    };
    // The actions of a refusal come in a fixed order: the end of the connection, the session's
    // close and release if one was bound, the wakes, then the rejection and the stop. "wake"
    // stands twice here, while an end that is retried gives it once. In the second script the
    // start frame never went out, so the state stays Claimed, and the close that follows still
    // decides the outcome.
    std::vector<ChannelScript> scripts = {
        {"the server's close while a session runs",
         with_afterwards({{event_of(Connected{}), 0, {}},
                          {server_text(kChannelReady), 1, {"wake", "ready"}},
                          {event_of(Claim{"a"}), 2, {"bound a"}},
                          {session_sends("a", kStart), 3, {"write uplink"}},
                          {written(WritePurpose::Uplink), 4, {}, StateKind::Started},
                          {server_frame(ws::Message::close(4403, kQuota)), 400,
                           {fmt::format("end 4403 ws close code=4403 reason={}", kQuota),
                            fmt::format("deliver close 4403 {}", kQuota), "release", "wake", "wake", "rejected code=4403",
                            "stop"},
                           StateKind::Rejected}})},
        {"the server's close after our write failed because of it",
         with_afterwards({{event_of(Connected{}), 0, {}},
                          {server_text(kChannelReady), 1, {"wake", "ready"}},
                          {event_of(Claim{"a"}), 2, {"bound a"}},
                          {session_sends("a", kStart), 3, {"write uplink"}},
                          {written(WritePurpose::Uplink, WriteResult::Failed), 400, {}, StateKind::Claimed},
                          {server_frame(ws::Message::close(4403, kQuota)), 401,
                           {fmt::format("end 4403 ws close code=4403 reason={}", kQuota),
                            fmt::format("deliver close 4403 {}", kQuota), "release", "wake", "wake", "rejected code=4403",
                            "stop"},
                           StateKind::Rejected}})},
        {"a refused handshake after a back-off",
         with_afterwards({{failed_connect(0), 0, {"end 0 refused", "wake", "unavailable code=0 attempt=1 delay=250"}},
                          {event_of(TimerFired{}), 250, {"connect"}},
                          {failed_connect(4401, 401), 300,
                           {"end 4401 http 401", "wake", "wake", "rejected code=4401", "stop"},
                           StateKind::Rejected}})},
    };
    // The close comes before ready and with no session bound, so neither "deliver" nor "release"
    // is expected. The scripts share one name; the code in the expected texts tells them apart.
    for (const std::uint16_t code : {4401, 4403, 4408, 4412})
        scripts.push_back({"every refusal code",
                           with_afterwards({{event_of(Connected{}), 0, {}},
                                            {server_frame(ws::Message::close(code, "no")), 1,
                                             {fmt::format("end {} ws close code={} reason=no", code, code), "wake",
                                              "wake", fmt::format("rejected code={}", code), "stop"},
                                             StateKind::Rejected}})});
    run_scripts(scripts);
}

// Each delay is 2000 × 0.5 = 1000 ms. With an open socket it runs from the end of the close write,
// even one that timed out: 1100 + 1000 = 2100 ms. With no socket yet there is no frame to write,
// so the attempt ends at once with code 0, and a Connected that arrives late is ignored. While
// waiting, the request at 100 ms moves the retry from 250 to 1100 ms, so the timer at 350 does
// nothing.
TEST(ChannelMachine, ReconnectRequests) {
    run_scripts({
        {"while open: our close frame, then the spread's delay",
         {{event_of(Connected{}), 0, {}},
          {server_text(kChannelReady), 1, {"wake", "ready"}},
          {event_of(Reconnect{}), 100, {"write close"}, StateKind::Idle},
          {written(WritePurpose::Close, WriteResult::TimedOut), 1100,
           {"end 1012 reconnect requested", "wake", "unavailable code=1012 attempt=1 delay=1000"},
           StateKind::Disconnected},
          {event_of(TimerFired{}), 2100, {"connect"}, StateKind::Connecting}}},
        {"while connecting: the attempt is abandoned",
         {{event_of(Reconnect{}), 0, {"end 0 reconnect requested", "wake", "unavailable code=0 attempt=1 delay=1000"},
           StateKind::Disconnected},
          {event_of(Connected{}), 10, {}, StateKind::Disconnected},
          {event_of(TimerFired{}), 1000, {"connect"}, StateKind::Connecting}}},
        {"while waiting: a new, short delay",
         {{failed_connect(0), 0, {"end 0 refused", "wake", "unavailable code=0 attempt=1 delay=250"}},
          {event_of(Reconnect{}), 100, {}},
          {event_of(TimerFired{}), 350, {}},
          {event_of(TimerFired{}), 1100, {"connect"}}}},
    });
}

// A bound session is released before the close frame is even asked for, so it does not wait for a
// slow write. With no open socket there is no frame and no "end", just "wake" and "stop". In the
// waiting script the retry that was due at 250 ms must not fire any more. A second close asks for
// no second frame, and the pending write still leads to a single "stop".
TEST(ChannelMachine, CloseEndsTheChannelFromEveryPhase) {
    run_scripts({
        {"bound: the session's stream ends at once, then our close frame, then nothing",
         {{event_of(Connected{}), 0, {}},
          {server_text(kChannelReady), 1, {"wake", "ready"}},
          {event_of(Claim{"a"}), 2, {"bound a"}},
          {event_of(Close{}), 3, {"release", "wake", "write close"}, StateKind::Closed},
          {written(WritePurpose::Close, WriteResult::Failed), 4, {"end 1000 closed", "stop"}, StateKind::Closed},
          {event_of(TimerFired{}), 100000, {}},
          {event_of(Claim{"b"}), 100001, {}, StateKind::Closed}}},
        {"connecting", {{event_of(Close{}), 0, {"wake", "stop"}, StateKind::Closed}, {event_of(Connected{}), 1, {}}}},
        {"waiting",
         {{failed_connect(0), 0, {"end 0 refused", "wake", "unavailable code=0 attempt=1 delay=250"}},
          {event_of(Close{}), 100, {"wake", "stop"}, StateKind::Closed},
          {event_of(TimerFired{}), 250, {}, StateKind::Closed}}},
        {"a second close changes nothing",
         {{event_of(Connected{}), 0, {}},
          {event_of(Close{}), 1, {"wake", "write close"}},
          {event_of(Close{}), 2, {}},
          {written(WritePurpose::Close), 3, {"end 1000 closed", "stop"}}}},
    });
}

}  // namespace
}  // namespace kiv::online_asr
