// The persistent channel's connected loop as a state machine, driven by hand: no sockets, no sleeps.
// The clock is a number of milliseconds after the connect.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "online_asr/channel_core.hpp"

namespace kiv::online_asr::channel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChannelReady = R"({"type":"channel_ready"})";
constexpr const char* kQuota = "Weekly voice word quota is exhausted.";

class ChannelCore : public ::testing::Test {
protected:
    ChannelCore() {
        options_.timings.ready_timeout = 5000ms;
        options_.timings.pong_timeout = 10000ms;
        options_.timings.ping_write_timeout = 10000ms;
        options_.timings.close_grace = 1000ms;
        options_.random = [] { return 0.5; };
        core_.emplace(state_, 15000ms, options_, t0_);
    }

    Clock::time_point at(std::chrono::milliseconds ms) const { return t0_ + ms; }

    std::vector<Action> handle(Event e, std::chrono::milliseconds when = 0ms) { return core_->handle(std::move(e), at(when)); }

    // The channel is ready and session "s1" owns it; its downlink queue is kept here.
    void ready_and_claimed() {
        handle(FrameReceived{ws::Message::text(kChannelReady)});
        auto [tx, rx] = rt::mpsc::unbounded_channel<ws::Message>();
        downlink_.emplace(std::move(rx));
        auto st = state_->lock();
        st->kind = StateKind::Claimed;
        st->bound = Bound{std::move(tx), "s1"};
    }

    // The session's start frame went out.
    void started() {
        auto w = handle(UplinkCommand{ws::Message::text(R"({"type":"start"})"), "s1"});
        ASSERT_EQ(w.size(), 1u);
        handle(WriteDone{WritePurpose::Uplink, WriteResult::Ok});
        ASSERT_EQ(state_->lock()->kind, StateKind::Started);
    }

    // A new connection, ready, with session "s1" started on it.
    void fresh_started_session() {
        state_ = std::make_shared<Mutex<State>>();
        core_.emplace(state_, 15000ms, options_, t0_);
        ready_and_claimed();
        started();
    }

    // What the session's stream holds now.
    std::vector<ws::Message> downlink() {
        std::vector<ws::Message> out;
        for (;;) {
            auto m = downlink_->try_recv();
            if (!m) break;
            out.push_back(std::move(*m));
        }
        return out;
    }

    std::shared_ptr<Mutex<State>> state_ = std::make_shared<Mutex<State>>();
    Options options_;
    Clock::time_point t0_ = Clock::now();
    std::optional<ConnectionCore> core_;
    std::optional<rt::mpsc::Receiver<ws::Message>> downlink_;
};

template <class A>
const A* find(const std::vector<Action>& actions) {
    for (const auto& a : actions)
        if (auto* p = std::get_if<A>(&a)) return p;
    return nullptr;
}

const RunOutcome* ended(const std::vector<Action>& actions) {
    auto* e = find<EndConnection>(actions);
    return e ? &e->outcome : nullptr;
}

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
        fresh_started_session();

        // The write the session (or the channel) asked for.
        std::vector<Action> asked;
        if (c.purpose == WritePurpose::Uplink) asked = handle(UplinkCommand{ws::Message::binary("pcm"), "s1"}, 400ms);
        if (c.purpose == WritePurpose::Ping) asked = handle(TimerFired{}, 15000ms);
        if (c.purpose == WritePurpose::Cancel) asked = handle(CancelCommand{"s1"}, 400ms);
        auto* w = find<WriteMessage>(asked);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->purpose, c.purpose);

        // It fails: no end yet, only reading until the grace is over.
        auto failed = handle(WriteDone{c.purpose, WriteResult::Failed}, 15001ms);
        EXPECT_FALSE(ended(failed));
        EXPECT_TRUE(core_->reads_only());
        EXPECT_EQ(core_->next_wake(), at(16001ms));

        // The close that was waiting on the read side.
        auto closed = handle(FrameReceived{ws::Message::close(4403, kQuota)}, 15001ms);
        const RunOutcome* out = ended(closed);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->code, 4403);
        EXPECT_EQ(out->reason, kQuota);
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
        ASSERT_TRUE(find<WriteMessage>(handle(UplinkCommand{ws::Message::binary("pcm"), "s1"}, 400ms)));
        ASSERT_FALSE(ended(handle(WriteDone{WritePurpose::Uplink, WriteResult::Failed}, 500ms)));
        // Frames that come meanwhile still reach the session.
        handle(FrameReceived{ws::Message::text(R"({"type":"partial","text":"a"})")}, 550ms);
        ASSERT_EQ(downlink().size(), 1u);

        auto actions = handle(c.then(), c.when);
        const RunOutcome* out = ended(actions);
        if (c.when < 1500ms && std::holds_alternative<TimerFired>(c.then())) {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out);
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
    EXPECT_TRUE(handle(UplinkCommand{ws::Message::binary("pcm"), "s1"}, 401ms).empty());
}

// Timers of the loop against the injected clock: the ready deadline, the first ping one period after
// ready, the pong deadline, and a write that takes too long.
TEST_F(ChannelCore, ReadyDeadlinePingsAndPongDeadline) {
    EXPECT_EQ(core_->next_wake(), at(5000ms));
    EXPECT_TRUE(handle(TimerFired{}, 4999ms).empty());
    {
        ConnectionCore never_ready(state_, 15000ms, options_, t0_);
        auto out = never_ready.handle(TimerFired{}, at(5000ms));
        ASSERT_TRUE(ended(out));
        EXPECT_EQ(ended(out)->detail, "channel_ready timeout");
    }

    auto ready = handle(FrameReceived{ws::Message::text(kChannelReady)}, 1000ms);
    EXPECT_TRUE(find<ChannelReady>(ready));
    EXPECT_TRUE(find<WakeWaiters>(ready));
    EXPECT_EQ(state_->lock()->kind, StateKind::Idle);
    EXPECT_EQ(core_->mode(), ConnectionCore::Mode::NoDeadline);
    EXPECT_EQ(core_->next_wake(), at(16000ms));  // one period after ready

    auto tick = handle(TimerFired{}, 16000ms);
    auto* ping = find<WriteMessage>(tick);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->message.data, R"({"type":"ping"})");
    EXPECT_EQ(ping->timeout, std::optional(10000ms));
    handle(WriteDone{WritePurpose::Ping, WriteResult::Ok}, 16010ms);
    EXPECT_EQ(core_->mode(), ConnectionCore::Mode::AwaitPong);
    EXPECT_EQ(core_->next_wake(), at(26010ms));

    // A text that is not JSON is no answer; any JSON text is.
    handle(FrameReceived{ws::Message::text("not json")}, 16020ms);
    EXPECT_EQ(core_->mode(), ConnectionCore::Mode::AwaitPong);
    handle(FrameReceived{ws::Message::text(R"({"type":"pong"})")}, 16030ms);
    EXPECT_EQ(core_->mode(), ConnectionCore::Mode::NoDeadline);

    ASSERT_TRUE(find<WriteMessage>(handle(TimerFired{}, 31000ms)));
    handle(WriteDone{WritePurpose::Ping, WriteResult::Ok}, 31000ms);
    auto silent = handle(TimerFired{}, 41000ms);
    ASSERT_TRUE(ended(silent));
    EXPECT_EQ(ended(silent)->detail, "pong liveness timeout");
}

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
    for (WriteResult r : {WriteResult::Ok, WriteResult::Failed, WriteResult::TimedOut}) {
        ConnectionCore core(state_, 15000ms, options_, t0_);
        auto asked = core.handle(ReconnectCommand{}, at(0ms));
        auto* w = find<WriteMessage>(asked);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->message.kind, ws::Message::Kind::Close);
        EXPECT_FALSE(w->message.code);
        auto out = core.handle(WriteDone{WritePurpose::Close, r}, at(1ms));
        ASSERT_TRUE(ended(out));
        EXPECT_EQ(ended(out)->code, 1012);
        EXPECT_EQ(ended(out)->retry_after_ms, std::optional<std::uint64_t>(1000));  // 0.5 × 2000
        EXPECT_EQ(ended(out)->detail, "reconnect requested");
    }
    auto asked = handle(CloseCommand{});
    EXPECT_EQ(state_->lock()->kind, StateKind::Closed);
    EXPECT_TRUE(find<WakeWaiters>(asked));
    auto out = handle(WriteDone{WritePurpose::Close, WriteResult::Ok});
    ASSERT_TRUE(ended(out));
    EXPECT_EQ(ended(out)->code, 1000);
    EXPECT_EQ(ended(out)->detail, "closed");
    EXPECT_FALSE(ended(out)->retry_after_ms);
}

// The server's own messages: the announced retry delay, session_closed with and without members, and
// frames for the bound session.
TEST_F(ChannelCore, ServerMessagesMoveTheStateAndReachTheSession) {
    ready_and_claimed();
    started();
    handle(FrameReceived{ws::Message::text(R"({"type":"reconnect","after_ms":1500})")});
    handle(FrameReceived{ws::Message::text(R"({"type":"final","text":"hi"})")});
    auto closed = handle(FrameReceived{ws::Message::text(R"({"type":"session_closed","code":4403,"reason":"r"})")});
    EXPECT_TRUE(find<WakeWaiters>(closed));
    EXPECT_EQ(state_->lock()->kind, StateKind::Idle);
    auto got = downlink();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, R"({"type":"final","text":"hi"})");
    EXPECT_EQ(got[1].kind, ws::Message::Kind::Text);
    EXPECT_EQ(got[2].kind, ws::Message::Kind::Close);
    EXPECT_EQ(got[2].code, std::optional<std::uint16_t>(4403));
    EXPECT_EQ(got[2].data, "r");

    auto end = handle(FrameReceived{ws::Message::close(1001, "")});
    ASSERT_TRUE(ended(end));
    EXPECT_EQ(ended(end)->retry_after_ms, std::optional<std::uint64_t>(1500));
    EXPECT_EQ(ended(end)->code, 1001);
}

// A session's writes move the bound states only after they went out, and only for the session bound.
TEST_F(ChannelCore, UplinkOfAnotherSessionIsNotWrittenAndCancelFollowsTheState) {
    ready_and_claimed();
    EXPECT_TRUE(handle(UplinkCommand{ws::Message::text(R"({"type":"start"})"), "other"}).empty());
    // Cancel before the start frame frees the channel without writing.
    EXPECT_TRUE(handle(CancelCommand{"s1"}).empty());
    EXPECT_EQ(state_->lock()->kind, StateKind::Idle);

    ready_and_claimed();
    started();
    auto stop = handle(UplinkCommand{ws::Message::text(R"({"type":"stop"})"), "s1"});
    ASSERT_TRUE(find<WriteMessage>(stop));
    EXPECT_EQ(state_->lock()->kind, StateKind::Started);
    handle(WriteDone{WritePurpose::Uplink, WriteResult::Ok});
    EXPECT_EQ(state_->lock()->kind, StateKind::Stopping);
    auto cancel = handle(CancelCommand{"s1"});
    ASSERT_TRUE(find<WriteMessage>(cancel));
    EXPECT_EQ(find<WriteMessage>(cancel)->message.data, R"({"type":"cancel"})");
    EXPECT_EQ(state_->lock()->kind, StateKind::Cancelling);
}

TEST(ChannelBackOff, BoundsDoubleFromTheFirstUpToTheCap) {
    Timings t;
    std::vector<std::uint64_t> bounds;
    for (std::uint32_t a = 0; a < 9; ++a) bounds.push_back(retry_bound_ms(t, 1006, a, 7));
    EXPECT_EQ(bounds, (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    EXPECT_EQ(retry_bound_ms(t, 1006, UINT32_MAX, 7), 30000u);
    EXPECT_EQ(retry_bound_ms(t, 4429, 3, 7), 7u);
    t.backoff_first = 10ms;
    t.backoff_cap = 50ms;
    EXPECT_EQ(retry_bound_ms(t, 0, 0, 0), 10u);
    EXPECT_EQ(retry_bound_ms(t, 0, 2, 0), 40u);
    EXPECT_EQ(retry_bound_ms(t, 0, 3, 0), 50u);
    Options o;
    o.random = [] { return 0.999999; };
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

RunOutcome outcome_with(std::uint16_t code, std::optional<std::uint64_t> retry_after = std::nullopt) {
    return RunOutcome{retry_after, "why", code, "detail", std::nullopt};
}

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
          {ReconnectRequested{}, 10000, {}},
          {ConnectionEnded{outcome_with(0)}, 10000, {}},
          {CloseRequested{}, 10000, {}}}},
        {"a reconnect request while waiting draws a short delay; while connected it changes nothing",
         {{ReconnectRequested{}, 0, {}},
          {ConnectionEnded{outcome_with(1012, 60000)}, 0, {"unavailable code=1012 attempt=1 delay=60000"}},
          {ReconnectRequested{}, 100, {}},
          {RetryDue{}, 1099, {}},
          {RetryDue{}, 1100, {"connect"}}}},
        {"a close while waiting stops the channel",
         {{ConnectionEnded{outcome_with(0)}, 0, {"unavailable code=0 attempt=1 delay=250"}},
          {CloseRequested{}, 100, {"stop"}},
          {RetryDue{}, 250, {}}}},
        {"a close while connected stops the channel",
         {{CloseRequested{}, 0, {"stop"}}, {ConnectionEnded{outcome_with(0)}, 0, {}}}},
    };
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
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = script.steps[i];
            std::vector<std::string> got;
            for (const auto& a : m.handle(step.event, t0 + std::chrono::milliseconds(step.at_ms))) got.push_back(describe(a));
            EXPECT_EQ(got, step.actions);
        }
    }
}

}  // namespace
}  // namespace kiv::online_asr::channel
