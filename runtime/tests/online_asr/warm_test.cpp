// Warm sockets against the fake recognition service: warm-up, keep-alive, claim by a session, idle
// close, drop, replacement and the refusals.
#include <gtest/gtest.h>

#include "harness/stderr_capture.hpp"
#include "online_asr/asr_test_util.hpp"
#include "online_asr/routes.hpp"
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
using namespace kiv::online_asr::testing;

// Gives each test its own runtime and event capture. The warm slot and its timings belong to the
// warm namespace and outlive a test, so they are set before and cleared after each one. The
// helpers block the test thread until the runtime has finished the call.
class WarmSockets : public ::testing::Test {
protected:
    void SetUp() override {
        warm::Timings t;
        // A short interval lets several keep-alives arrive within one test; the other timings keep
        // their defaults.
        t.keep_alive = 100ms;
        warm::set_timings(t);
    }
    void TearDown() override {
        // The slot is emptied here because the runtime still exists: the fixture's members are
        // destroyed only after TearDown. Restoring the default timings keeps one test's values out
        // of the next.
        warm::discard();
        warm::set_timings({});
    }

    // Without the ready event the warm-up succeeds as soon as the socket is accepted; with it,
    // up() also waits for the service's ready message, for at most 2000 ms.
    warm::WarmUpRequest request(const FakeAsrServer& server, bool ready_event = false) {
        warm::WarmUpRequest r;
        r.session_token = "tok";
        r.ws_url = server.url();
        r.server_ready_event = ready_event;
        r.server_ready_timeout_ms = 2000;
        return r;
    }

    std::expected<warm::WarmUpReply, std::string> up(warm::WarmUpRequest r) {
        return rt_->block_on(warm::warm_up(std::move(r)));
    }

    OnlineAsrStart start_session(const std::string& url, std::uint64_t warm_id, std::string sid,
                                 std::string language = "auto") {
        OnlineAsrStartInput in;
        in.session_token = "tok";
        in.ws_url = url;
        in.language = std::move(language);
        in.warm_handle_id = warm_id;
        return rt_->block_on(start_online_asr_for_session(std::move(in), std::move(sid), std::nullopt, 16000, 1));
    }

    std::unique_ptr<rt::Runtime> rt_ = make_runtime();
    EventCapture events_;
};

// Only the first close frame the server received counts. A connection that ended without one gives
// false, so a dropped socket does not pass for an orderly close.
bool closed_by_client_with(const FakeConnection& c, std::uint16_t code, const std::string& reason) {
    for (const auto& f : c.frames)
        if (f.kind == FakeFrame::Kind::Close) return f.code == code && f.data == reason;
    return false;
}

std::size_t count_kind(const FakeConnection& c, FakeFrame::Kind kind) {
    std::size_t n = 0;
    for (const auto& f : c.frames) n += f.kind == kind;
    return n;
}

// No ready event is requested, so no start frame goes out and the two times that depend on it stay
// null.
TEST_F(WarmSockets, UpWithoutReadyEventAnswersNullsAndKeepsAliveWithWebSocketPings) {
    FakeAsrServer server;
    server.set_script(Script{});
    auto reply = up(request(server));
    ASSERT_TRUE(reply) << reply.error();
    auto j = reply->to_json();
    // The keys are collected first because operator[] on a non-const JSON object adds a missing
    // key as null. Without this check the is_null tests below would also pass for members that are
    // absent.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"warmHandleId", "wsAcceptedAt", "startFrameSentAt", "serverReadyAt",
                                              "serverReady", "uplinkCodec"}));
    EXPECT_TRUE(j["startFrameSentAt"].is_null());
    EXPECT_TRUE(j["serverReadyAt"].is_null());
    EXPECT_EQ(j["serverReady"], false);
    EXPECT_EQ(j["uplinkCodec"], "pcm_s16le");

    auto ev = events_.events("warm-up");
    ASSERT_EQ(ev.size(), 1u);
    // The whole event is compared, so an added or missing member fails as well as a wrong value.
    EXPECT_EQ(ev[0], (nlohmann::json{{"event", "warm-up"},
                                     {"host", "127.0.0.1"},
                                     {"id", reply->id},
                                     {"server_ready", false},
                                     {"server_ready_at", nullptr},
                                     {"start_frame_sent_at", nullptr},
                                     {"uplink_codec", "pcm_s16le"},
                                     {"ws_accepted_at", reply->ws_accepted_at}}));

    // Without a start frame the keep-alive is a WebSocket ping with an empty payload.
    auto c = server.wait_for(0, [](const FakeConnection& c) { return count_kind(c, FakeFrame::Kind::Ping) >= 3; });
    ASSERT_TRUE(c);
    // No text means no start frame was sent, and the empty end reason shows that the socket is
    // still open after the pings.
    EXPECT_TRUE(c->texts().empty());
    for (const auto& f : c->frames) EXPECT_TRUE(f.data.empty());
    EXPECT_TRUE(c->ended.empty());
}

// Follows one socket through its whole life: warm-up with start and ready, keep-alive, claim by a
// session, then stop, final text and close. The session must add only the claim and its own
// messages.
TEST_F(WarmSockets, ReadySocketIsClaimedAndAdoptedWithoutAnotherConnectOrStart) {
    FakeAsrServer server;
    Script sc;
    // The server takes these steps in order and stops at each wait until that message arrives. A
    // missing claim or stop would therefore keep back the final text the session needs to finish.
    // The ping comes before the ready message so that it reaches the client while it is still
    // waiting.
    sc.actions = {Action::wait_text("start"),           Action::ping("during-wait"),
                  Action::send(R"({"type":"ready"})"),  Action::wait_text("claim"),
                  Action::wait_text("stop"),            Action::send(R"({"type":"final","text":"warm"})"),
                  Action::close(1000, "")};
    server.set_script(sc);
    auto req = request(server, true);
    // Opus is asked for here and again by the session below; a session with another codec would
    // not adopt this socket.
    req.opus_uplink = true;
    auto reply = up(req);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->server_ready);
    ASSERT_TRUE(reply->start_frame_sent_at && reply->server_ready_at);
    // The two times may be equal when the ready message comes within the same clock step.
    EXPECT_LE(*reply->start_frame_sent_at, *reply->server_ready_at);
    EXPECT_EQ(reply->to_json()["uplinkCodec"], "opus");

    // With the start frame sent, the keep-alive is the service's own ping text.
    ASSERT_TRUE(server.wait_for(0, [](const FakeConnection& c) { return c.texts().size() >= 3; }));

    // Capturing starts after the warm-up, just before the claim whose log line is awaited below.
    StderrCapture log;
    auto s = [&] {
        OnlineAsrStartInput in;
        in.session_token = "tok";
        in.ws_url = server.url();
        in.warm_handle_id = reply->id;
        in.opus_uplink = true;
        // A blank name, so that the claim frame must fall back to desktop_hud.
        in.voice_ui = "  ";
        return rt_->block_on(start_online_asr_for_session(std::move(in), "W1", std::nullopt, 16000, 1));
    }();
    EXPECT_TRUE(s.warm_adopted);
    EXPECT_TRUE(s.warm_server_ready);
    EXPECT_TRUE(log.wait_for(fmt::format("[kiv-runtime][warm] claim id={} ok \u2014 adopted (age=", reply->id)))
        << log.text();
    feed_sawtooth(s.tap, 0, 3200);
    // The stop lets the server pass its last wait and send the final text, so it has to come
    // before the outcome is awaited.
    s.tap.blocking_send(StopChunk{});
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "warm");
    EXPECT_EQ(r->uplink_codec, "opus");

    // A single connection proves that the session used the warm socket instead of opening its own.
    EXPECT_EQ(server.connection_count(), 1u);
    // Waiting for the end of the connection makes the list of frames complete before it is
    // counted.
    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    std::vector<std::string> kinds;
    for (const auto& t : c->texts()) kinds.push_back(nlohmann::json::parse(t)["type"]);
    // One start (the warm-up's), keep-alive pings, the claim, then the session's stop.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "start"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "claim"), 1);
    EXPECT_EQ(kinds.back(), "stop");
    EXPECT_NE(std::find(c->texts().begin(), c->texts().end(), R"({"type":"claim","voiceUi":"desktop_hud"})"),
              c->texts().end());
    // The server's ping during the readiness wait was answered with its payload.
    bool pong = false;
    for (const auto& f : c->frames) pong |= f.kind == FakeFrame::Kind::Pong && f.data == "during-wait";
    EXPECT_TRUE(pong);
    auto ready = events_.events("asr-ready");
    ASSERT_EQ(ready.size(), 1u);
    // The session reports the time of the warm-up's start frame, since it sends none itself.
    EXPECT_EQ(ready[0]["start_frame_sent_at"], *reply->start_frame_sent_at);
}

// There is one slot for warm sockets. A second warm-up takes it over and closes the first socket
// with code 1000 and an empty reason; ids rise by one, so the old id can no longer match.
TEST_F(WarmSockets, SecondWarmUpReplacesTheFirstWhoseIdNoLongerClaims) {
    FakeAsrServer server;
    server.set_script(Script{});
    auto first = up(request(server));
    auto second = up(request(server));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->id, first->id + 1);
    auto c0 = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c0);
    EXPECT_TRUE(closed_by_client_with(*c0, 1000, ""));
    EXPECT_EQ(events_.events("warm-up").back()["id"], second->id);

    // The old id yields nothing and leaves the slot alone: the new one is still claimable.
    EXPECT_FALSE(rt_->block_on(warm::claim_warm(first->id, WarmClaim{})));
    auto claimed = rt_->block_on(warm::claim_warm(second->id, WarmClaim{}));
    ASSERT_TRUE(claimed);
    // The warm-up asked for no ready event, so the socket is handed over with its start frame
    // still unsent.
    EXPECT_FALSE(claimed->start_frame_sent);
    // Once claimed, the slot is empty.
    EXPECT_FALSE(rt_->block_on(warm::claim_warm(second->id, WarmClaim{})));
}

TEST_F(WarmSockets, IdleConnectionIsClosedWithWarmIdleAndCannotBeClaimedAfterwards) {
    // At 50 ms per keep-alive about four or five pings fit into the 250 ms limit. The test asks
    // for only two, which leaves room for a slow machine.
    warm::Timings t;
    t.keep_alive = 50ms;
    t.idle_limit = 250ms;
    warm::set_timings(t);
    FakeAsrServer server;
    server.set_script(Script{});
    StderrCapture log;
    auto reply = up(request(server));
    ASSERT_TRUE(reply);
    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    EXPECT_TRUE(closed_by_client_with(*c, 1000, "warm-idle"));
    EXPECT_GE(count_kind(*c, FakeFrame::Kind::Ping), 2u);  // the idle limit is not reset by keep-alive traffic
    // The id was valid once, but a claim after the idle close must yield nothing and log exactly
    // one line.
    EXPECT_FALSE(rt_->block_on(warm::claim_warm(reply->id, WarmClaim{})));
    // The maintainer has ended, or ends right after its close: either way no session.
    const auto claim_lines = log.lines_with(fmt::format("[kiv-runtime][warm] claim id={} ", reply->id));
    ASSERT_EQ(claim_lines.size(), 1u) << log.text();
    EXPECT_TRUE(claim_lines[0].ends_with("\u2014 maintainer already exited") ||
                claim_lines[0].ends_with("\u2014 stream no longer live"))
        << claim_lines[0];
}

TEST_F(WarmSockets, DropClosesTheMatchingSocketOnly) {
    FakeAsrServer server;
    server.set_script(Script{});
    StderrCapture log;
    auto reply = up(request(server));
    ASSERT_TRUE(reply);
    // No socket has this id. The pause gives a mistaken close time to reach the server before the
    // checks that nothing was closed or logged.
    rt_->block_on(warm::drop_warm(reply->id + 100));
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(server.connection(0)->ended.empty());
    EXPECT_TRUE(log.lines_with("[kiv-runtime][warm] drop").empty());

    rt_->block_on(warm::drop_warm(reply->id));
    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    EXPECT_TRUE(closed_by_client_with(*c, 1000, ""));
    EXPECT_EQ(log.lines_with("[kiv-runtime][warm] drop").size(), 1u);
    EXPECT_EQ(log.lines_with("[kiv-runtime][warm] drop")[0], fmt::format("[kiv-runtime][warm] drop id={} ok", reply->id));
    EXPECT_FALSE(rt_->block_on(warm::claim_warm(reply->id, WarmClaim{})));
}

// A warm socket opened for other settings is closed and the session connects itself.
TEST_F(WarmSockets, SocketOpenedForOtherSettingsIsDroppedAndTheSessionConnectsFresh) {
    // Each row changes one setting against the warm-up, which uses the token "tok", the server's
    // default URL, the default language and no Opus. A single difference must be enough to reject
    // the socket.
    struct Case {
        const char* name;
        std::string token, path, language;
        bool opus;
    };
    const std::vector<Case> cases = {
        {"token", "other", "/v1/asr", "auto", false},
        {"url", "tok", "/v1/other", "auto", false},
        {"language", "tok", "/v1/asr", "ja", false},
        {"codec", "tok", "/v1/asr", "auto", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new server for each row keeps the numbering fixed: connection 0 is the warm socket,
        // connection 1 the session's own.
        FakeAsrServer server;
        server.set_script(Script{});
        auto reply = up(request(server));
        ASSERT_TRUE(reply) << reply.error();

        OnlineAsrStartInput in;
        in.session_token = k.token;
        in.ws_url = server.url(k.path);
        in.language = k.language;
        in.opus_uplink = k.opus;
        in.warm_handle_id = reply->id;
        auto s = rt_->block_on(start_online_asr_for_session(std::move(in), "M", std::nullopt, 16000, 1));
        EXPECT_FALSE(s.warm_adopted);
        EXPECT_FALSE(s.warm_server_ready);
        auto warm_conn = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
        ASSERT_TRUE(warm_conn);
        EXPECT_TRUE(closed_by_client_with(*warm_conn, 1000, ""));
        auto fresh = server.wait_for(1, [](const FakeConnection& c) { return !c.texts().empty(); });
        ASSERT_TRUE(fresh);
        // The row's own token in the header shows that the fresh connection uses the session's
        // settings, not those of the warm-up.
        EXPECT_EQ(fresh->header("Authorization"), "Bearer " + k.token);
        EXPECT_EQ(nlohmann::json::parse(fresh->texts()[0])["type"], "start");
        // The empty script never finishes the session, so its task is aborted before the row's
        // server goes away.
        s.handle.abort();
    }
}

// A working warm socket is put into the slot first. Every kind of failure then runs against it:
// bad URL, refused request, refused upgrade, timeout, close and reset. At the end the first socket
// must still be open and claimable.
TEST_F(WarmSockets, FailedWarmUpsAnswerTheirTextAndLeaveTheSlotAlone) {
    FakeAsrServer good;
    good.set_script(Script{});
    auto kept = up(request(good));
    ASSERT_TRUE(kept);

    struct Case {
        const char* name;
        std::string url;
        std::string token;
        Script script;
        std::string text;  // expected text, or its beginning when it ends with "*"
    };
    // A status other than 0 makes the server refuse the upgrade with it; with 0 the connection is
    // accepted and the actions run.
    auto script = [](std::vector<Action> a, unsigned refuse = 0) {
        Script s;
        s.refuse_status = refuse;
        s.actions = std::move(a);
        return s;
    };
    FakeAsrServer server;
    const std::string url = server.url();
    const std::vector<Case> cases = {
        {"not a URL", "no scheme", "tok", {}, "parse wsUrl: *"},
        {"no host", "ws:/path-only", "tok", {}, "missing host in wsUrl"},
        {"token with a line break", url, "tok\nX: y", {}, "build request: *"},
        {"plain ws:// off this machine", "ws://asr.example.com/v1", "tok", {}, "build request: *"},
        {"refused", url, "tok", script({}, 401), "connect_async: HTTP error: 401 Unauthorized"},
        {"no ready", url, "tok", script({}), "warm server ready timed out after 150ms"},
        {"closed", url, "tok", script({Action::wait_text("start"), Action::close(4000, "nope")}),
         "warm closed before ready: nope"},
        {"closed without payload", url, "tok", script({Action::wait_text("start"), Action::close_empty()}),
         "warm closed before ready: closed"},
        {"dropped", url, "tok", script({Action::wait_text("start"), Action::reset()}), "warm recv before ready: *"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // All rows share one server, so its script is replaced before each attempt.
        server.set_script(k.script);
        warm::WarmUpRequest r;
        r.session_token = k.token;
        r.ws_url = k.url;
        // Asking for the ready event makes the warm-up wait after connecting, which the last four
        // rows need in order to fail there. The 150 ms limit reappears in the expected timeout
        // text.
        r.server_ready_event = true;
        r.server_ready_timeout_ms = 150;
        auto reply = up(r);
        ASSERT_FALSE(reply);
        // The star is only a marker for a prefix match and is cut off before comparing; it suits
        // texts whose ending comes from elsewhere.
        if (k.text.ends_with('*')) {
            EXPECT_TRUE(reply.error().starts_with(k.text.substr(0, k.text.size() - 1))) << reply.error();
        } else {
            EXPECT_EQ(reply.error(), k.text);
        }
        EXPECT_EQ(reply.error().find("X: y"), std::string::npos);  // a header value is never echoed
    }
    // The one event belongs to the first, successful warm-up; failed ones publish none.
    EXPECT_EQ(events_.events("warm-up").size(), 1u);
    EXPECT_TRUE(good.connection(0)->ended.empty());
    EXPECT_TRUE(rt_->block_on(warm::claim_warm(kept->id, WarmClaim{})));
}

// The route must not connect while a cancelled session is still cleaning up. The test holds such a
// session open, sees no connection, then releases it and expects the warm-up to go through.
TEST_F(WarmSockets, WarmUpRouteWaitsUntilCancelledSessionsAreCleanedUp) {
    FakeAsrServer server;
    server.set_script(Script{});
    SessionCancellations cancellations;
    // Held by pointer so that the test chooses the moment of destruction, which is what marks the
    // clean-up as done.
    auto tracked = std::make_unique<TrackedSession>(cancellations.track("cancelled"));
    cancellations.cancel("cancelled");

    http::Request req;
    req.body = nlohmann::json{{"sessionToken", "tok"}, {"wsUrl", server.url()}}.dump();
    // The handler is spawned, not awaited, because it cannot finish until this thread releases the
    // session further down.
    auto handler = rt::spawn(routes::warm_up_handler(cancellations, req));
    // The pause gives a handler that does not wait enough time to connect and so fail the next two
    // checks.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_FALSE(handler.is_finished());
    tracked.reset();  // the cancelled session's clean-up is done
    auto reply = rt_->block_on(handler.join());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u) << reply->body;
    EXPECT_EQ(server.connection_count(), 1u);
}

// Members without a value are left out, except voiceUi, which falls back to desktop_hud when
// missing or blank. A name with content is trimmed at its ends: "  notes  " becomes "notes".
TEST(WarmClaimFrame, Forms) {
    EXPECT_EQ(warm::build_claim_frame(WarmClaim{}), R"({"type":"claim","voiceUi":"desktop_hud"})");
    EXPECT_EQ(warm::build_claim_frame(WarmClaim{std::nullopt, std::nullopt, std::string(" \t")}),
              R"({"type":"claim","voiceUi":"desktop_hud"})");
    WarmClaim full{std::string("scene 1"), CaretContext{"be", "af"}, std::string("  notes  ")};
    EXPECT_EQ(warm::build_claim_frame(full),
              R"({"cursorContext":{"after":"af","before":"be"},"scene_id":"scene 1","type":"claim","voiceUi":"notes"})");
}

}  // namespace
}  // namespace kiv::online_asr
