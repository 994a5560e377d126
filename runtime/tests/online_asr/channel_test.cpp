// The persistent channel against the fake recognition service: readiness, keep-alive, back-off with
// injected randomness, rejection, reconnect, tokens, and recognition sessions carried over it.
#include <gtest/gtest.h>

#include <deque>

#include "harness/stderr_capture.hpp"
#include "online_asr/asr_test_util.hpp"
#include "online_asr/channel.hpp"
#include "online_asr/warm.hpp"

namespace kiv::online_asr {
namespace {

using namespace std::chrono_literals;
using kiv::test::Action;
using kiv::test::FakeAsrServer;
using kiv::test::FakeConnection;
using kiv::test::FakeFrame;
using kiv::test::Script;
using kiv::test::StderrCapture;
using channel::StateKind;
using namespace kiv::online_asr::testing;
using J = nlohmann::json;

// Counts a connection as ready from the client's side. A script that never sends this frame runs
// into `ready_timeout`, even though the WebSocket itself was accepted.
constexpr const char* kReady = R"({"type":"channel_ready"})";

// Builds the script of a healthy connection: readiness first, then the `after` actions in order.
// The answer to pings is a reply rule and not an action, so it doesn't take a place in that
// sequence. Without it a connection would fail on `pong_timeout` while later actions are still
// waiting.
Script ready_script(std::vector<Action> after = {}) {
    Script s;
    s.actions.push_back(Action::send(kReady));
    for (auto& a : after) s.actions.push_back(std::move(a));
    s.replies = {{"ping", R"({"type":"pong"})"}};
    return s;
}

// Answers the connection attempt with an HTTP status, so no frame is ever exchanged. The client
// turns some statuses into close codes: the tests below expect 429 to become 4429, 401 and 403 to
// become 4401, and 500 to stay at code 0.
Script refused(unsigned status) {
    Script s;
    s.refuse_status = status;
    return s;
}

// Drives the channel through its free functions. There is one channel for the whole process, so
// each test must leave it closed for the next, which `TearDown` does even when an ASSERT ends the
// test early. Tests follow the channel from outside, through its event lines, its log on stderr,
// its state and what the fake server received.
class PersistentChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // Short limits keep the failure cases quick, but other numbers in the tests depend on
        // them: scripts that delay readiness by 200 or 250 ms must stay below 600 ms, and the 400
        // ms sleep in the first test must stay above the pong limit.
        timings_.ready_timeout = 600ms;
        timings_.pong_timeout = 300ms;
        timings_.ping_write_timeout = 300ms;
        timings_.connect_timeout = 2000ms;
    }
    void TearDown() override { channel::close(); }

    // Random fractions handed out in order; the last one repeats.
    void randoms(std::deque<double> values) {
        // The channel may draw a value on a runtime thread while a test replaces the queue, hence
        // the lock. Replacing drops values that were not drawn yet, so a test can set a new
        // sequence between two phases.
        std::lock_guard lk(randoms_->mu);
        randoms_->values = std::move(values);
    }

    // Returns once `channel::open` has run, not once the channel is ready; a test that needs
    // readiness waits for the "channel-ready" event. With the default values a retry comes at
    // once, because the random fraction is 0.
    void open(const FakeAsrServer& server, std::chrono::milliseconds ping = 100ms, std::uint64_t jitter = 0,
              std::string token = "tok") {
        channel::Config cfg;
        cfg.session_token = std::move(token);
        cfg.ws_url = server.url("/v1/channel");
        cfg.ping_interval = ping;
        cfg.reconnect_jitter_ms = jitter;
        cfg.options.timings = timings_;
        // The source owns its values: a channel task may still draw one while the fixture goes away.
        cfg.options.random = [r = randoms_] {
            std::lock_guard lk(r->mu);
            // An empty queue counts as fraction 0, which means no delay.
            if (r->values.empty()) return 0.0;
            double u = r->values.front();
            // The last value is kept and handed out again. With {0.99, 0.0} the draws are 0.99,
            // 0.0, 0.0 and so on.
            if (r->values.size() > 1) r->values.pop_front();
            return u;
        };
        // Opens the channel from a coroutine running on the test's runtime. The configuration is
        // passed as a parameter, which the coroutine frame holds itself, so nothing depends on the
        // lifetime of the lambda object.
        rt_->block_on([](channel::Config c) -> boost::asio::awaitable<void> {
            channel::open(std::move(c));
            co_return;
        }(std::move(cfg)));
    }

    // Polls every 2 ms, so a state that lasts less than that can be missed; use it for states that
    // stay until something else happens. The comparison is also false while no channel is open, as
    // `current_state()` is then empty.
    bool wait_state(StateKind k, std::chrono::milliseconds timeout = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (channel::current_state() == k) return true;
            std::this_thread::sleep_for(2ms);
        }
        // One last look, in case the state was reached during the final sleep.
        return channel::current_state() == k;
    }

    // Starts a session that asks for the channel. `own_url` matters only when the channel can't be
    // had, because the session then connects by itself; the default points to a local address that
    // no test serves, so a session that wrongly leaves the channel doesn't reach a fake server.
    StartedSession start_on_channel(const std::string& sid, const std::string& own_url = "ws://127.0.0.1:9/unused") {
        return rt_->block_on([](OnlineAsrConfig cfg) -> boost::asio::awaitable<StartedSession> {
            TransportWish wish;
            wish.channel = true;
            auto starting = start_session(std::move(cfg), 16000, 1, std::move(wish));
            co_return co_await std::move(starting);
        }(config_for(own_url, sid)));
    }

    // Declared first and so destroyed last: the runtime is still there while the captures and the
    // random source go away.
    std::unique_ptr<rt::Runtime> rt_ = make_runtime();
    channel::Timings timings_;
    EventCapture events_;
    StderrCapture log_;
    struct Randoms {
        std::mutex mu;
        std::deque<double> values{0.0};
    };
    // Shared with the random source in the configuration, which holds its own reference. It starts
    // with a single 0.0, so tests that don't call `randoms()` retry without delay.
    std::shared_ptr<Randoms> randoms_ = std::make_shared<Randoms>();
};

// Reduces frames to their "type", for tests that care about order and not content. JSON without a
// type gives an empty string; text that isn't JSON throws and fails the test.
std::vector<std::string> types_of(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(J::parse(t).value("type", ""));
    return out;
}

TEST_F(PersistentChannel, ReadyStartsThePingsAndAnsweredPingsKeepTheConnection) {
    FakeAsrServer server;
    server.set_script(ready_script());
    Script late = ready_script();
    // Readiness is held back by 250 ms, so with a ping period of 100 ms the first ping is due
    // about 350 ms after the connection was accepted. The check for 340 ms further down leaves 10
    // ms of slack. A client that started its period on connecting would ping after 100 ms and fail
    // it.
    late.actions.insert(late.actions.begin(), Action::sleep(250));
    server.queue_scripts({late});
    open(server);
    // Reliable without polling, because the server can't make the channel ready during the first
    // 250 ms.
    EXPECT_EQ(channel::current_state(), StateKind::Connecting);
    EXPECT_TRUE(channel::connecting_or_available());
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    EXPECT_EQ(events_.lines().back(), R"({"event":"channel-ready"})");
    EXPECT_TRUE(log_.wait_for("[kiv-runtime][channel] ready url=" + server.url("/v1/channel")));
    EXPECT_EQ(channel::current_state(), StateKind::Idle);
    EXPECT_TRUE(channel::connecting_or_available());

    auto c = server.wait_for(0, [](const FakeConnection& c) { return c.texts().size() >= 4; });
    ASSERT_TRUE(c);
    for (const auto& t : c->texts()) EXPECT_EQ(t, R"({"type":"ping"})");
    // No ping before "channel_ready"; the first comes one period after it.
    EXPECT_GE(c->frames[0].at - c->accepted_at, 340ms);
    EXPECT_EQ(c->header("Authorization"), "Bearer tok");
    std::this_thread::sleep_for(400ms);  // longer than the pong time-out: answered pings keep it open
    EXPECT_TRUE(server.connection(0)->ended.empty());
    EXPECT_TRUE(events_.events("channel-unavailable").empty());
}

// In each case the first connection gets the failing script from the queue and the retry gets the
// healthy default script. That makes two connections, one "channel-unavailable" event with attempt
// 1, and one or two "channel-ready" events, depending on whether the first connection had become
// ready before it failed.
TEST_F(PersistentChannel, EveryWayAConnectionEndsIsReportedAndRetried) {
    struct Case {
        const char* name;
        Script script;
        // The server's close code, or 0 when the connection ended without one; HTTP 429 is the
        // exception and is reported as 4429.
        std::uint16_t code;
        // JSON null when the server didn't refuse the attempt with an HTTP status.
        J http_status;
        std::string detail;  // or its beginning, ending with "*"
        std::size_t readies;  // "channel-ready" lines including the retry's
    };
    // Accepts the connection and then sends nothing, so the 600 ms ready limit ends it.
    Script silent;  // never ready
    const std::vector<Case> cases = {
        {"no channel_ready", silent, 0, nullptr, "channel_ready timeout", 1},
        {"pings unanswered", [] {
             // Becomes ready but has no reply rule for "ping", so the pong limit ends the
             // connection. It had been ready once, hence two "channel-ready" lines in this case.
             Script s;
             s.actions = {Action::send(kReady)};
             return s;
         }(),
         0, nullptr, "pong liveness timeout", 2},
        {"server close", ready_script({Action::close(1001, "later")}), 1001, nullptr, "ws close code=1001 reason=later",
         2},
        // A reset discards what the client has not read yet; let it read "channel_ready" first.
        {"dropped", ready_script({Action::sleep(30), Action::reset()}), 0, nullptr, "recv error: *", 2},
        {"http 500", refused(500), 0, 500, "http 500", 1},
        {"http 429", refused(429), 4429, 429, "http 429", 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Captures of its own for each case, so that the counts start from zero and don't include
        // lines of the case before.
        EventCapture ev;
        StderrCapture log;
        FakeAsrServer server;
        server.queue_scripts({k.script});
        server.set_script(ready_script());
        open(server);
        auto un = ev.wait_events("channel-unavailable");
        ASSERT_EQ(un.size(), 1u);
        // Compares the whole object, so an extra or missing field fails too.
        EXPECT_EQ(un[0], (J{{"attempt", 1}, {"code", k.code}, {"event", "channel-unavailable"}, {"http_status", k.http_status}}));
        // The retry comes at once (random fraction 0) and succeeds.
        EXPECT_EQ(ev.wait_events("channel-ready", k.readies).size(), k.readies);
        EXPECT_EQ(server.connection_count(), 2u);
        auto lines = log.lines_with("[kiv-runtime][channel] unavailable");
        ASSERT_EQ(lines.size(), 1u);
        // The log writes the optional status as `None` or, for instance, `Some(500)`, while the
        // event has null or a plain number.
        const std::string status = k.http_status.is_null() ? "None" : fmt::format("Some({})", k.http_status.get<int>());
        const std::string head = fmt::format("[kiv-runtime][channel] unavailable code={} http_status={} attempt=1 "
                                             "retry_in_ms=0 detail=",
                                             k.code, status);
        ASSERT_TRUE(lines[0].starts_with(head)) << lines[0];
        const std::string detail = lines[0].substr(head.size());
        // Only the beginning is compared for a reset, since the rest is the error text of the
        // platform.
        if (k.detail.ends_with('*')) {
            EXPECT_TRUE(detail.starts_with(k.detail.substr(0, k.detail.size() - 1))) << detail;
        } else {
            EXPECT_EQ(detail, k.detail);
        }
        // Closed while this case's server still exists; otherwise the channel would see the server
        // vanish and begin to retry.
        channel::close();
    }
}

TEST_F(PersistentChannel, BackOffDoublesUpToThirtySecondsAndRestartsAfterReady) {
    // floor(0.001 × bound): the delays show the bounds 500, 1000, ..., 30000 as 0, 1, ..., 30 ms.
    randoms({0.001});
    FakeAsrServer server;
    // Eight refusals, a connection that becomes ready and closes, one more refusal, then success:
    // ten failures in all. The ready connection in ninth place restarts the count, so its own
    // close is attempt 1 and the refusal after it is attempt 2.
    std::vector<Script> scripts(8, refused(500));
    scripts.push_back(ready_script({Action::sleep(50), Action::close(1001)}));
    scripts.push_back(refused(500));
    server.queue_scripts(scripts);
    server.set_script(ready_script());
    open(server);
    // The second "channel-ready" comes after all ten failures, so the events and log lines are
    // complete when they are collected.
    ASSERT_EQ(events_.wait_events("channel-ready", 2).size(), 2u);
    std::vector<int> attempts;
    for (const auto& e : events_.events("channel-unavailable")) attempts.push_back(e["attempt"]);
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 1, 2}));
    std::vector<std::string> delays;
    for (const auto& l : log_.lines_with("[kiv-runtime][channel] unavailable")) {
        auto at = l.find("retry_in_ms=");
        // Cuts out the digits between "retry_in_ms=", which is 12 characters long, and the next
        // space.
        delays.push_back(l.substr(at + 12, l.find(' ', at) - at - 12));
    }
    // The bounds are 500, 1000, 2000, 4000, 8000, 16000, 30000 and 30000, as the next doubling to
    // 32000 is capped. Times 0.001 and rounded down, 500 gives 0 and 30000 gives 30. The last two
    // entries are the restarted bounds 500 and 1000.
    EXPECT_EQ(delays, (std::vector<std::string>{"0", "1", "2", "4", "8", "16", "30", "30", "0", "1"}));
}

// The attempt counts from 0 here, while events and logs count from 1. The bound is 500 doubled
// once per attempt and capped at 30000: attempt 5 gives 16000, attempt 6 would give 32000 and is
// cut. Codes 4413 and 4429 ignore the attempt and use the configured jitter, even when it is 0.
// The largest possible attempt must still give the cap, so the doubling may not overflow.
TEST(ChannelRetryBound, Table) {
    struct Case {
        std::uint16_t code;
        std::uint32_t attempt;
        std::uint64_t jitter;
        std::uint64_t bound;
    };
    const Case cases[] = {
        {0, 0, 7, 500},      {1001, 1, 7, 1000},    {0, 5, 7, 16000},    {0, 6, 7, 30000},
        {0, 40, 7, 30000},   {0, UINT32_MAX, 7, 30000}, {4429, 3, 7, 7}, {4413, 0, 250, 250},
        {4429, 0, 0, 0},     {1012, 2, 7, 2000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(channel::retry_bound_ms(channel::Timings{}, c.code, c.attempt, c.jitter), c.bound) << c.code << " " << c.attempt;
    // A rejection stops the retries for good, so this set must stay apart from the codes that are
    // retried, such as 4413 and 4429 in the next line.
    for (std::uint16_t code : {4401, 4403, 4408, 4412}) EXPECT_TRUE(channel::is_rejection(code));
    for (std::uint16_t code : {0, 1000, 1012, 4409, 4413, 4429}) EXPECT_FALSE(channel::is_rejection(code));
}

// Both HTTP statuses become code 4401, and only the log still tells 401 from 403. The event has a
// "reason" field only when the server's close frame gave a text; for an empty reason the field is
// left out and not sent as an empty string.
TEST_F(PersistentChannel, RefusalsRejectTheChannelForGood) {
    struct Case {
        const char* name;
        Script script;
        J event;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"http 401", refused(401), {{"code", 4401}, {"event", "channel-rejected"}},
         "rejected code=4401 http_status=Some(401) detail=http 401"},
        {"http 403", refused(403), {{"code", 4401}, {"event", "channel-rejected"}},
         "rejected code=4401 http_status=Some(403) detail=http 403"},
        {"close 4403", ready_script({Action::close(4403, "Weekly voice word quota is exhausted.")}),
         {{"code", 4403}, {"event", "channel-rejected"}, {"reason", "Weekly voice word quota is exhausted."}},
         "rejected code=4403 http_status=None detail=ws close code=4403 reason=Weekly voice word quota is exhausted."},
        {"close 4408", ready_script({Action::close(4408, "")}), {{"code", 4408}, {"event", "channel-rejected"}},
         "rejected code=4408 http_status=None detail=ws close code=4408 reason="},
        {"close 4412", ready_script({Action::close(4412, "")}), {{"code", 4412}, {"event", "channel-rejected"}},
         "rejected code=4412 http_status=None detail=ws close code=4412 reason="},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EventCapture ev;
        StderrCapture log;
        FakeAsrServer server;
        // Set as the default script and not queued, so a wrongly made second attempt would also be
        // answered and would show in the connection count.
        server.set_script(k.script);
        open(server);
        auto rej = ev.wait_events("channel-rejected");
        ASSERT_EQ(rej.size(), 1u);
        EXPECT_EQ(rej[0], k.event);
        EXPECT_TRUE(ev.events("channel-unavailable").empty());
        EXPECT_TRUE(log.wait_for("[kiv-runtime][channel] " + k.log)) << log.text();
        // Polled, so the test doesn't depend on whether the state changes before or after the
        // event is written.
        EXPECT_TRUE(wait_state(StateKind::Rejected));
        EXPECT_FALSE(channel::connecting_or_available());
        EXPECT_FALSE(channel::claim("S"));
        channel::reconnect();  // does nothing now
        // A retry would have no delay with fraction 0, so 150 ms is enough for a wrong one to show
        // up.
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(server.connection_count(), 1u);
        EXPECT_EQ(channel::current_state(), StateKind::Rejected);
        channel::close();
    }
}

// The server's "reconnect" message only sets the delay for the retry after the connection ends; it
// doesn't end the connection. The script closes it 30 ms later, so the second connection is
// accepted at least 330 ms after the first.
TEST_F(PersistentChannel, AnnouncedRetryDelayIsUsedExactly) {
    randoms({0.99});  // a drawn delay would be 495 ms
    FakeAsrServer server;
    server.queue_scripts(
        {ready_script({Action::send(R"({"type":"reconnect","after_ms":300})"), Action::sleep(30), Action::close(1001)})});
    server.set_script(ready_script());
    open(server);
    ASSERT_EQ(events_.wait_events("channel-ready", 2).size(), 2u);
    auto un = events_.events("channel-unavailable");
    ASSERT_EQ(un.size(), 1u);
    EXPECT_EQ(un[0]["code"], 1001);
    // This line is what tells the announced delay from a drawn one: 30 + 495 = 525 ms would also
    // fit the time window checked below.
    EXPECT_EQ(log_.lines_with("unavailable code=1001 http_status=None attempt=1 retry_in_ms=300 detail=ws close "
                              "code=1001 reason=")
                  .size(),
              1u)
        << log_.text();
    const auto gap = server.connection(1)->accepted_at - server.connection(0)->accepted_at;
    EXPECT_GE(gap, 330ms);
    EXPECT_LT(gap, 800ms);
}

// The connections come in a fixed order: 0 is ready, 1 is refused with 429, 2 stalls while
// connecting and 3 is ready. Each call of `reconnect()` meets the channel in a different state and
// moves it on to the next one.
TEST_F(PersistentChannel, ReconnectWhileOpenWhileWaitingAndWhileConnecting) {
    FakeAsrServer server;
    Script stalled;
    stalled.stall = true;
    server.queue_scripts({ready_script(), refused(429), stalled});
    server.set_script(ready_script());
    randoms({0.99, 0.0});  // the 429 back-off waits 9.9 s; the reconnect draws 0
    open(server, 100ms, 10000, "tok");

    // While open: an empty close frame, code 1012, then a new attempt.
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    // Nothing has been drawn so far, as the first attempt succeeded. From here the reconnect of
    // the open connection draws 0.0, the 429 back-off draws 0.99 of the 10000 ms jitter, and later
    // draws give 0.
    randoms({0.0, 0.99, 0.0});
    channel::reconnect();
    auto c0 = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c0);
    ASSERT_EQ(c0->frames.back().kind, FakeFrame::Kind::Close);
    // The frame sent to the server has no code; 1012 appears only in the client's own event.
    EXPECT_FALSE(c0->frames.back().code);
    auto un = events_.wait_events("channel-unavailable", 2);
    ASSERT_EQ(un.size(), 2u);
    EXPECT_EQ(un[0]["code"], 1012);
    EXPECT_EQ(un[1]["code"], 4429);  // the 429 answer: now waiting 9.9 s
    EXPECT_TRUE(wait_state(StateKind::Disconnected));

    // While waiting: the wait ends within [0, 2000) ms of now (0 here).
    const auto asked = std::chrono::steady_clock::now();
    channel::reconnect();
    auto c2 = server.connection(2, 2s);
    ASSERT_TRUE(c2);
    // Far below the 9.9 s that were left to wait, so the connection can only come from the
    // reconnect.
    EXPECT_LT(c2->accepted_at - asked, 500ms);

    // While connecting: the attempt is abandoned with code 0.
    EXPECT_EQ(channel::current_state(), StateKind::Connecting);
    channel::reconnect();
    auto un3 = events_.wait_events("channel-unavailable", 3);
    ASSERT_EQ(un3.size(), 3u);
    // Attempt 3, because no connection became ready since the first failure: the reconnect with
    // 1012 was attempt 1 and the 429 was attempt 2. Asking for a reconnect doesn't restart the
    // count.
    EXPECT_EQ(un3[2], (J{{"attempt", 3}, {"code", 0}, {"event", "channel-unavailable"}, {"http_status", nullptr}}));
    EXPECT_TRUE(log_.wait_for("detail=reconnect requested"));
    EXPECT_EQ(events_.wait_events("channel-ready", 2).size(), 2u);
}

// The token is sent in the header of the connection request, so a new one can't affect a
// connection that is already open. `update_token` must neither drop that connection nor reconnect;
// the new value is used when the next connection is made for some other reason.
TEST_F(PersistentChannel, TokenChangeWaitsForTheNextConnection) {
    FakeAsrServer server;
    server.set_script(ready_script());
    open(server, 100ms, 0, "first");
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    channel::update_token("second");
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(server.connection(0)->ended.empty());
    channel::reconnect();
    ASSERT_EQ(events_.wait_events("channel-ready", 2).size(), 2u);
    EXPECT_EQ(server.connection(0)->header("Authorization"), "Bearer first");
    EXPECT_EQ(server.connection(1)->header("Authorization"), "Bearer second");
}

// A second `open` replaces the running channel without a `close()` in between. The replaced
// connection ends as a close by the client and isn't reported as unavailable, so listeners see
// just the two "channel-ready" events.
TEST_F(PersistentChannel, OpeningAgainClosesTheFirstChannel) {
    FakeAsrServer first, second;
    first.set_script(ready_script());
    second.set_script(ready_script());
    open(first);
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    open(second);
    EXPECT_EQ(channel::current_state(), StateKind::Connecting);
    auto c = first.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ended, "client_close");
    ASSERT_EQ(events_.wait_events("channel-ready", 2).size(), 2u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(first.connection_count(), 1u);  // the first channel's task ended without retrying
    EXPECT_TRUE(events_.events("channel-unavailable").empty());
}

// Zero doesn't mean "no pings" or a busy loop but a period of one second. The second ping is due
// about 2 s after readiness, hence the longer wait of 4 s.
TEST_F(PersistentChannel, PingIntervalOfZeroPingsEverySecond) {
    FakeAsrServer server;
    server.set_script(ready_script());
    open(server, 0ms);
    auto c = server.wait_for(0, [](const FakeConnection& c) { return c.texts().size() >= 2; }, 4s);
    ASSERT_TRUE(c);
    const auto gap = c->frames[1].at - c->frames[0].at;
    EXPECT_GE(gap, 900ms);
    EXPECT_LT(gap, 1300ms);
}

// CR and LF would end the header line that carries the token, so the attempt must fail before it
// connects, with code 0 like other failures without a close code. Fraction 0.5 makes the retry
// wait 250 ms; with 0 further failures would follow at once and the count of one event wouldn't
// hold. The log may not repeat the token.
TEST_F(PersistentChannel, TokenWithAControlByteNeverReachesTheServer) {
    randoms({0.5});
    FakeAsrServer server;
    server.set_script(ready_script());
    open(server, 100ms, 0, "tok\r\nX-Evil: 1");
    auto un = events_.wait_events("channel-unavailable");
    ASSERT_EQ(un.size(), 1u);
    EXPECT_EQ(un[0]["code"], 0);
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_TRUE(log_.lines_with("Evil").empty());
}

// ---------------------------------------------------------------------------------------------------
// Sessions on the channel

TEST_F(PersistentChannel, SessionIsCarriedOverTheChannelAndTheChannelIsIdleAgainAfterwards) {
    FakeAsrServer server;
    // One connection serves both sessions. The 2 in the later waits is needed because the first
    // session's "start" and "stop" have already arrived on this connection.
    server.set_script(ready_script({
        Action::wait_text("start"),
        Action::send(R"({"type":"partial","text":"hel"})"),
        Action::wait_text("stop"),
        Action::send(R"({"type":"final","text":"hello"})"),
        Action::send(R"({"type":"session_closed"})"),
        Action::wait_text("start", 2),
        Action::wait_text("stop", 2),
        Action::send(R"({"type":"final","text":"again"})"),
        Action::send(R"({"type":"session_closed","code":4403,"reason":"ASR session exceeded maximum length."})"),
    }));
    // A ping period of 10 s keeps pings out of the texts that the session tests compare.
    open(server, 10s);
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);

    auto s = start_on_channel("C1");
    EXPECT_FALSE(channel::connecting_or_available());  // a session holds the channel
    feed_sawtooth(s.tap, 0, 4000);
    s.tap.blocking_send(StopChunk{});
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "hello");
    EXPECT_FALSE(r->error);
    // A "session_closed" without a code counts as a normal end: 1000 and an empty reason.
    EXPECT_EQ(r->close_code, 1000);
    EXPECT_EQ(r->close_reason, "");
    EXPECT_TRUE(r->stop_sent);
    EXPECT_TRUE(wait_state(StateKind::Idle));

    auto started = events_.events("asr-session-started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (J{{"backend_session_id", nullptr}, {"event", "asr-session-started"}, {"sid", "C1"}}));
    auto c = server.wait_for(0, [](const FakeConnection& c) { return c.texts().size() >= 2; });
    ASSERT_TRUE(c);
    // Compares the exact text. The keys are in alphabetical order because nlohmann's default
    // object type sorts them.
    EXPECT_EQ(c->texts()[0], R"({"itn":true,"lang":"auto","punctuate":true,"ready_event":true,"type":"start",)"
                             R"("voiceUi":"desktop_hud","warm":false})");
    EXPECT_EQ(types_of(c->texts()), (std::vector<std::string>{"start", "stop"}));  // no pings from the session
    auto values = pcm_values(c->binary_bytes());
    // 2400 values more than the 4000 that were fed; only the fed ones are compared below.
    ASSERT_EQ(values.size(), 6400u);
    for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ(values[i], kiv::test::sawtooth_value(i)) << i;

    // A second session on the same connection; the server ends it with a close code of its own.
    auto s2 = start_on_channel("C2");
    s2.tap.blocking_send(StopChunk{});
    auto r2 = outcome(*rt_, s2.handle);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->text, "again");
    // The code arrives inside a "session_closed" message and so belongs to this session alone. The
    // same 4403 as the close code of the connection would reject the channel; here it goes back to
    // Idle and the connection stays open.
    EXPECT_EQ(r2->close_code, 4403);
    ASSERT_TRUE(r2->error);
    // Follows from the reason text and not from the code alone: 4403 with another reason gives
    // "email_not_verified" in a later test.
    EXPECT_EQ(r2->error->code, "asr_session_max_length");
    EXPECT_TRUE(wait_state(StateKind::Idle));
    EXPECT_EQ(server.connection_count(), 1u);
}

// The server doesn't know about a claimed session until "start" is sent. Cancelling before that is
// purely local: no "cancel" goes out, and the channel is free without waiting for an answer.
TEST_F(PersistentChannel, CancelBeforeTheStartFrameFreesTheChannelSilently) {
    FakeAsrServer server;
    server.set_script(ready_script());
    open(server, 10s);
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    auto session = channel::claim("K");
    ASSERT_TRUE(session);
    EXPECT_EQ(channel::current_state(), StateKind::Claimed);
    EXPECT_FALSE(channel::claim("other"));  // one session at a time
    session->cancel();
    EXPECT_TRUE(wait_state(StateKind::Idle));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server.connection(0)->texts().empty());
    // Its sink no longer reaches the server.
    auto sent = rt_->block_on([](MessageSink* sink) -> boost::asio::awaitable<Status> {
        ws::Message m = ws::Message::text(R"({"type":"start"})");
        co_return co_await sink->send(std::move(m));
    }(session->sink.get()));
    // The session object still exists, but its sink has lost the channel, so a late "start" is
    // refused and can't get into the next session's traffic.
    EXPECT_FALSE(sent);
    EXPECT_TRUE(server.connection(0)->texts().empty());
}

// Goes through Claimed, Started, Cancelling and Idle. Once "start" was sent, only the server's
// "session_closed" frees the channel; otherwise late messages of the old session could reach a new
// one.
TEST_F(PersistentChannel, CancelOfAStartedSessionIsSentOnceAndHoldsTheChannelUntilTheServerClosesIt) {
    FakeAsrServer server;
    server.set_script(ready_script({Action::wait_text("cancel"), Action::sleep(200),
                                    Action::send(R"({"type":"session_closed"})")}));
    open(server, 10s);
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    auto session = channel::claim("K");
    ASSERT_TRUE(session);
    auto sent = rt_->block_on([](MessageSink* sink) -> boost::asio::awaitable<Status> {
        ws::Message m = ws::Message::text(R"({"type":"start"})");
        co_return co_await sink->send(std::move(m));
    }(session->sink.get()));
    // Sending "start" through the sink is what moves the channel from Claimed to Started.
    ASSERT_TRUE(sent);
    EXPECT_EQ(channel::current_state(), StateKind::Started);
    session->cancel();
    session->cancel();
    EXPECT_TRUE(wait_state(StateKind::Cancelling));
    session.reset();  // dropping the session does not free the channel
    // Half of the 200 ms for which the script holds back "session_closed", so the state is checked
    // while the answer is still due.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(channel::current_state(), StateKind::Cancelling);
    EXPECT_TRUE(wait_state(StateKind::Idle));
    EXPECT_EQ(types_of(server.connection(0)->texts()), (std::vector<std::string>{"start", "cancel"}));
}

TEST_F(PersistentChannel, AbortOfARunningSessionCancelsItOnTheChannel) {
    FakeAsrServer server;
    server.set_script(ready_script({Action::wait_text("start"), Action::wait_text("cancel"),
                                    Action::send(R"({"type":"session_closed"})")}));
    open(server, 10s);
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    auto s = start_on_channel("A");
    // Needed before the abort: a session that is dropped before its "start" frees the channel
    // without sending "cancel", and the script would wait for that text in vain.
    EXPECT_TRUE(wait_state(StateKind::Started));
    s.handle.abort();
    EXPECT_TRUE(wait_state(StateKind::Idle));
    auto types = types_of(server.connection(0)->texts());
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.front(), "start");
    EXPECT_EQ(types.back(), "cancel");
}

// `EndChunk` gives the session up, where `StopChunk` asks for the final text: the server gets
// "cancel" and no "stop". It must arrive exactly once, although the session ends right afterwards
// and could cancel on the channel as well.
TEST_F(PersistentChannel, EndOfTheAudioCancelsThroughTheSessionsOwnCancelText) {
    FakeAsrServer server;
    server.set_script(ready_script({Action::wait_text("cancel"), Action::send(R"({"type":"session_closed"})")}));
    open(server, 10s);
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    auto s = start_on_channel("E");
    s.tap.blocking_send(EndChunk{});
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->close_code, 1000);
    EXPECT_EQ(types_of(server.connection(0)->texts()), (std::vector<std::string>{"start", "cancel"}));
    EXPECT_TRUE(wait_state(StateKind::Idle));
}

// Text received before the loss is kept in the result. The session gets the connection's close
// code, but with the fixed reason "channel disconnected"; the channel itself then retries as
// usual.
TEST_F(PersistentChannel, LostConnectionEndsTheBoundSessionWithItsCode) {
    FakeAsrServer server;
    server.queue_scripts({ready_script({Action::wait_text("start"), Action::send(R"({"type":"final","text":"part"})"),
                                        Action::close(1001, "")})});
    server.set_script(ready_script());
    open(server, 10s);
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    auto s = start_on_channel("L");
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "part");
    EXPECT_EQ(r->close_code, 1001);
    EXPECT_EQ(r->close_reason, "channel disconnected");
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->code, "unknown");
    EXPECT_EQ(events_.wait_events("channel-ready", 2).size(), 2u);
}

// Unlike a plain loss, a rejection passes the server's own reason on to the session, which needs
// that text to arrive at "email_not_verified". The result must not be the general "channel
// disconnected".
TEST_F(PersistentChannel, RejectionReachesTheBoundSessionFirst) {
    FakeAsrServer server;
    server.set_script(ready_script({Action::wait_text("start"), Action::close(4403, "Email not verified.")}));
    open(server, 10s);
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    auto s = start_on_channel("R");
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r && r->error);
    EXPECT_EQ(r->close_code, 4403);
    EXPECT_EQ(r->error->code, "email_not_verified");
    EXPECT_EQ(r->close_reason, "Email not verified.");
    EXPECT_EQ(events_.wait_events("channel-rejected").size(), 1u);
}

// A deliberate close isn't a failure, so neither event is sent and nothing is retried. The bound
// session must still end, and it does so with code 0 and "connection_lost" instead of waiting for
// the server.
TEST_F(PersistentChannel, CloseWhileBoundEndsTheSessionStreamWithoutAnEvent) {
    FakeAsrServer server;
    server.set_script(ready_script());
    open(server, 10s);
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    auto s = start_on_channel("X");
    // Makes sure the session has really begun on the channel before it is closed.
    ASSERT_TRUE(server.wait_for(0, [](const FakeConnection& c) { return !c.texts().empty(); }));
    channel::close();
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->close_code, 0);
    EXPECT_EQ(r->close_reason, "connection_lost");
    // Empty, which differs from Disconnected and Rejected: no channel is open at all.
    EXPECT_FALSE(channel::current_state());
    EXPECT_FALSE(channel::connecting_or_available());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(events_.events("channel-unavailable").empty());
    EXPECT_TRUE(events_.events("channel-rejected").empty());
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(PersistentChannel, SessionWaitsForAConnectingChannelAndOtherwiseConnectsItself) {
    FakeAsrServer server;
    Script late = ready_script({Action::wait_text("start"), Action::close(1000, "")});
    // The session starts while the channel is still connecting and must wait these 200 ms instead
    // of connecting by itself.
    late.actions.insert(late.actions.begin(), Action::sleep(200));
    server.set_script(late);
    open(server, 10s);
    auto s = start_on_channel("Wait");
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    auto c = server.connection(0);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->texts().empty());
    EXPECT_NE(c->texts()[0].find(R"("warm":false)"), std::string::npos);  // it ran on the channel
    channel::close();

    // A channel that stays connecting longer than 1.5 s: the session connects to its own URL.
    FakeAsrServer slow, own;
    Script never;
    // The attempt hangs until the 2000 ms connect limit, which is longer than the 1.5 s that a
    // session waits, so the channel is still connecting when the session gives up on it.
    never.stall = true;
    slow.set_script(never);
    own.set_script(Script{});
    open(slow, 10s);
    const auto t0 = std::chrono::steady_clock::now();
    auto s2 = start_on_channel("Own", own.url());
    auto direct = own.wait_for(0, [](const FakeConnection& c) { return !c.texts().empty(); });
    ASSERT_TRUE(direct);
    // Slightly below 1.5 s to allow for timer slack; a session that didn't wait at all would fail
    // here.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
    // The "warm" field is in the start message on the channel but not on a direct connection, so
    // its absence shows which way was taken.
    EXPECT_EQ(direct->texts()[0].find("warm"), std::string::npos);
    s2.handle.abort();
}

// With both the channel and a warm handle, the warm socket is claimed only when the channel was not.
TEST_F(PersistentChannel, WarmSocketIsClaimedOnlyWhenTheChannelWasNot) {
    // Two servers, so the one that receives "start" tells which connection the session used.
    FakeAsrServer chan_server, warm_server;
    chan_server.set_script(ready_script());
    warm_server.set_script(Script{});
    open(chan_server, 10s);
    ASSERT_EQ(events_.wait_events("channel-ready").size(), 1u);
    auto warm_up = [&] {
        warm::WarmUpRequest r;
        r.session_token = "tok";
        r.ws_url = warm_server.url();
        auto reply = rt_->block_on(warm::warm_up(r));
        // Throws because gtest's ASSERT macros can't be used in a function that returns a value.
        if (!reply) throw std::runtime_error(reply.error());
        return reply->id;
    };
    auto start = [&](std::string sid, std::uint64_t warm_id) {
        OnlineAsrStartInput in;
        in.session_token = "tok";
        in.ws_url = warm_server.url();
        in.channel = true;
        in.warm_handle_id = warm_id;
        return rt_->block_on(start_online_asr_for_session(std::move(in), std::move(sid), std::nullopt, 16000, 1));
    };

    // The idle channel is taken; the warm socket stays where it was.
    const auto first_id = warm_up();
    auto on_channel = start("Chan", first_id);
    EXPECT_FALSE(on_channel.warm_adopted);
    auto c = chan_server.wait_for(0, [](const FakeConnection& c) { return !c.texts().empty(); });
    ASSERT_TRUE(c);
    EXPECT_NE(c->texts()[0].find(R"("warm":false)"), std::string::npos);

    // The channel is busy now: the warm socket is claimed and adopted.
    auto on_warm = start("Warm", first_id);
    EXPECT_TRUE(on_warm.warm_adopted);
    auto w = warm_server.wait_for(0, [](const FakeConnection& c) { return !c.texts().empty(); });
    ASSERT_TRUE(w);
    EXPECT_EQ(J::parse(w->texts()[0])["type"], "start");
    // Still one connection: the session used the warmed-up socket and didn't open another to the
    // same URL.
    EXPECT_EQ(warm_server.connection_count(), 1u);
    EXPECT_EQ(types_of(chan_server.connection(0)->texts()), (std::vector<std::string>{"start"}));

    on_channel.handle.abort();
    on_warm.handle.abort();
    // `TearDown` closes only the channel, so what is left of the warm state is dropped here.
    warm::discard();
}

}  // namespace
}  // namespace kiv::online_asr
