// Warm sockets and the persistent channel through the control API of the built binary, against the fake
// recognition service on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "fakes/fake_asr_server.hpp"
#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using J = nlohmann::json;

// Drives a running kiv-runtime through its HTTP API and compares what comes out on several sides:
// the reply, the JSON event lines on stdout, the log on stderr, and the frames the fake
// recognition service recorded. A test usually scripts the service first, then opens a warm
// socket, a channel or a session with a POST, and then looks at the events and the connections.
// The event helpers take lines off stdout as they read, so events have to be asked for in the
// order they are emitted. gtest builds the fixture anew for each test, so handle ids and channel
// state start fresh.
class AsrRoutes : public ::testing::Test {
protected:
    // The port is known once the process has printed its ready line, so the client is made here
    // and not in the initialiser list. gtest's ASSERT macros do not work in a constructor, hence
    // the throw, which fails the test and carries the process's stderr.
    AsrRoutes() : process_(options()) {
        auto port = process_.wait_ready();
        if (!port) throw std::runtime_error("kiv-runtime did not start: " + process_.stderr_text());
        client_ = std::make_unique<HttpClient>(*port);
    }

    ProcessOptions options() { return runtime_options(home_); }

    HttpResponse post(const std::string& path, const std::string& body = {}) {
        Headers h{{"Authorization", "Bearer e2e-token"}};
        // A POST without a body goes out without a content type, as for /channel/close and
        // /sessions/{id}/stop; the routes that take JSON get the header together with their body.
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return client_->request("POST", path, h, body);
    }
    HttpResponse get(const std::string& path) {
        return client_->request("GET", path, {{"Authorization", "Bearer e2e-token"}});
    }

    // The next event line named `name`; lines before it are passed over.
    std::optional<J> next_event(const std::string& name, std::chrono::milliseconds within = 5s) {
        // The deadline is fixed once and each read gets what is left of it, so a steady flow of
        // other events cannot stretch the wait beyond `within`.
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            auto line = process_.next_stdout_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (!line) return std::nullopt;
            // With exceptions off, a line that is not JSON gives a discarded value, which is not
            // an object and is passed over like any other line.
            auto j = J::parse(*line, nullptr, false);
            if (j.is_object() && j.value("event", "") == name) return j;
        }
    }

    // Every event line up to and including the next one named `name` (none when it does not come).
    std::vector<J> events_until(const std::string& name, std::chrono::milliseconds within = 5s) {
        std::vector<J> seen;
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            // On a time-out the lines gathered so far are dropped from the result, and they are
            // gone from the stream too: a later call cannot find them.
            if (now >= deadline) return {};
            auto line = process_.next_stdout_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (!line) return {};
            auto j = J::parse(*line, nullptr, false);
            if (!j.is_object()) continue;
            seen.push_back(j);
            if (j.value("event", "") == name) return seen;
        }
    }

    // Opens the persistent channel to `url` (a ping every 30 s, no reconnect jitter) and waits for
    // "channel-ready". Fatal failures: call it under ASSERT_NO_FATAL_FAILURE.
    void open_channel(const std::string& url) {
        ASSERT_EQ(post("/channel/open", J{{"sessionToken", "tok"}, {"wsUrl", url}, {"pingIntervalSec", 30},
                                          {"reconnectJitterMs", 0}}
                                            .dump())
                      .status,
                  200);
        // The 200 above does not mean the channel is usable: a channel whose token the service
        // refuses gets the same 200. Only this event shows that the handshake and the service's
        // ready message are through.
        ASSERT_FALSE(events_until("channel-ready").empty());
    }

    // Waits for the channel's refusal: "channel-rejected" with the service's 4403 and `reason`, and no
    // "channel-unavailable" before it. Fatal failures: call it under ASSERT_NO_FATAL_FAILURE.
    void expect_channel_refused(const std::string& reason, std::chrono::milliseconds within = 5s) {
        auto seen = events_until("channel-rejected", within);
        // An empty list means no rejection came in time; the check has to be fatal because back()
        // on an empty vector is undefined.
        ASSERT_FALSE(seen.empty()) << process_.stderr_text();
        for (const auto& e : seen) EXPECT_NE(e.value("event", ""), "channel-unavailable") << e.dump();
        // The list ends with the event that was waited for, so back() is the rejection. The whole
        // object is compared: a missing or an additional member fails as well, while key order
        // does not matter.
        EXPECT_EQ(seen.back(), (J{{"code", 4403}, {"event", "channel-rejected"}, {"reason", reason}}));
    }

    // Starts a dictation with these recognition settings, stops it 0.8 s later, and checks that the stop
    // answers 502 with `error` within 3 s. The session's id; empty when it did not start or the answer had no
    // error.
    std::string stop_at_800ms_expecting(const J& online_asr, const J& error) {
        // Taken before the start request, so the 0.8 s includes the time the start itself needs.
        // With a service that closes 0.4 s after the start frame, the stop comes up to about 0.4 s
        // after that close, when the outcome is already decided.
        const auto began = std::chrono::steady_clock::now();
        auto started = post("/sessions/start",
                            J{{"mode", "dictation"}, {"audioDeviceId", "default"}, {"onlineAsr", online_asr}}.dump());
        EXPECT_EQ(started.status, 200) << started.body;
        if (started.status != 200) return {};
        const std::string sid = J::parse(started.body)["sessionId"];
        std::this_thread::sleep_until(began + 800ms);
        const auto stopping = std::chrono::steady_clock::now();
        auto stopped = post("/sessions/" + sid + "/stop");
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
        EXPECT_EQ(stopped.status, 502) << stopped.body;
        auto body = J::parse(stopped.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error")) << stopped.body;
        // Leaves before the lookup below, since indexing a value that is not an object by a key
        // would throw and end the test without the message above.
        if (!body.is_object() || !body.contains("error")) return {};
        // A wrong error is recorded as a failure, but the id is still returned, so the caller goes
        // on to check the events of the session.
        EXPECT_EQ(body["error"], error) << stopped.body;
        return sid;
    }

    // The order of these members matters: options() hands home_ to the process, so the directory
    // must be built before process_. Destruction runs the other way, so the client goes first,
    // then the process, and the directory last.
    TempDir home_;
    RuntimeProcess process_;
    std::unique_ptr<HttpClient> client_;
};

// Judges the first close frame the client sent and ignores later ones; a connection that ended
// without a close frame gives false. Use it after waiting for `ended`, or the frame may not have
// arrived yet.
bool closed_by_client_with(const FakeConnection& c, std::uint16_t code, const std::string& reason) {
    for (const auto& f : c.frames)
        if (f.kind == FakeFrame::Kind::Close) return f.code == code && f.data == reason;
    return false;
}

// Handle ids count from 1 and the server's connections from 0, so handle 1 is connection 0 and
// handle 2 is connection 1.
TEST_F(AsrRoutes, WarmUpReplaceAndDrop) {
    FakeAsrServer server;
    Script ready;
    ready.actions = {Action::wait_text("start"), Action::send(R"({"type":"ready"})")};
    // The queued script serves the first connection. The later ones get the empty script, which
    // sends no ready message; this is what lets the last warm-up of the test run into its
    // time-out.
    server.queue_scripts({ready});
    server.set_script(Script{});
    const std::string url = server.url();

    auto up = post("/warm/up", J{{"sessionToken", "tok"}, {"wsUrl", url}, {"serverReadyEvent", true},
                                 {"serverReadyTimeoutMs", 3000}}
                                   .dump());
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(up.header("content-type"), "application/json");
    auto reply = J::parse(up.body);
    EXPECT_EQ(reply["warmHandleId"], 1);
    EXPECT_EQ(reply["serverReady"], true);
    EXPECT_TRUE(reply["startFrameSentAt"].is_number_unsigned());
    EXPECT_TRUE(reply["serverReadyAt"].is_number_unsigned());
    EXPECT_EQ(reply["uplinkCodec"], "pcm_s16le");
    // Checked on the raw text because a parsed object keeps its keys sorted and would hide the
    // order in which the members were written.
    EXPECT_TRUE(up.body.starts_with(R"({"warmHandleId":1,"wsAcceptedAt":)")) << up.body;
    auto ev = next_event("warm-up");
    ASSERT_TRUE(ev);
    // The event repeats the reply in snake_case, and its times must be the very numbers of the
    // reply, not a second reading of the clock.
    EXPECT_EQ(*ev, (J{{"event", "warm-up"},
                      {"host", "127.0.0.1"},
                      {"id", 1},
                      {"server_ready", true},
                      {"server_ready_at", reply["serverReadyAt"]},
                      {"start_frame_sent_at", reply["startFrameSentAt"]},
                      {"uplink_codec", "pcm_s16le"},
                      {"ws_accepted_at", reply["wsAcceptedAt"]}}));
    EXPECT_TRUE(process_.wait_stderr(
        fmt::format("[kiv-runtime][warm] up id=1 ws_accepted_at={}ms host=127.0.0.1", reply["wsAcceptedAt"].get<std::uint64_t>()),
        2s))
        << process_.stderr_text();

    // A second warm-up replaces the first, which is closed.
    auto up2 = post("/warm/up", J{{"sessionToken", "tok"}, {"wsUrl", url}, {"opusUplink", true}}.dump());
    ASSERT_EQ(up2.status, 200) << up2.body;
    auto reply2 = J::parse(up2.body);
    EXPECT_EQ(reply2["warmHandleId"], 2);
    EXPECT_EQ(reply2["serverReady"], false);
    // This request does not ask for serverReadyEvent, so no start frame is sent at warm-up and its
    // time is null. In the first warm-up the start frame went out and was what the service's ready
    // message answered.
    EXPECT_TRUE(reply2["startFrameSentAt"].is_null());
    EXPECT_EQ(reply2["uplinkCodec"], "opus");
    // Index 0 is the replaced socket. The wait is needed because the reply to the second warm-up
    // does not promise that the first close has already reached the service.
    auto first = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(first);
    EXPECT_TRUE(closed_by_client_with(*first, 1000, ""));

    // Dropping an unknown id changes nothing and still answers 200 with an empty body.
    auto unknown = post("/warm/drop", R"({"warmHandleId":99})");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_TRUE(unknown.body.empty());
    EXPECT_FALSE(unknown.header("content-type"));
    // Gives a mistaken close time to arrive; without the pause the check below could pass before
    // the service had seen it. Connection 1 belongs to handle 2, which must survive the drop of
    // handle 99.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server.connection(1)->ended.empty());

    auto drop = post("/warm/drop", R"({"warmHandleId":2})");
    EXPECT_EQ(drop.status, 200);
    EXPECT_TRUE(drop.body.empty());
    auto second = server.wait_for(1, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(second);
    EXPECT_TRUE(closed_by_client_with(*second, 1000, ""));
    EXPECT_TRUE(process_.wait_stderr("[kiv-runtime][warm] drop id=2 ok", 2s));

    // Refusals.
    auto no_host = post("/warm/up", R"({"sessionToken":"tok","wsUrl":"ws:/no-host"})");
    EXPECT_EQ(no_host.status, 502);
    EXPECT_EQ(no_host.body, "missing host in wsUrl");
    EXPECT_EQ(no_host.header("content-type"), "text/plain; charset=utf-8");
    auto no_ready = post("/warm/up", J{{"sessionToken", "tok"}, {"wsUrl", server.url("/never-ready")},
                                      {"serverReadyEvent", true}, {"serverReadyTimeoutMs", 100}}
                                        .dump());
    EXPECT_EQ(no_ready.status, 502);
    EXPECT_EQ(no_ready.body, "warm server ready timed out after 100ms");
    // Well-formed JSON that does not fit the request, here without a sessionToken or with a
    // negative id, gives 422; text that is not JSON at all, such as a lone brace, gives 400.
    EXPECT_EQ(post("/warm/up", R"({"wsUrl":"ws://127.0.0.1:1/"})").status, 422);
    EXPECT_EQ(post("/warm/drop", "{").status, 400);
    EXPECT_EQ(post("/warm/drop", R"({"warmHandleId":-1})").status, 422);
}

TEST_F(AsrRoutes, ChannelOpenPingReconnectWithNewTokenAndClose) {
    FakeAsrServer server;
    Script ready;
    // On a channel the service speaks first: channel_ready goes out on connection, without waiting
    // for a start frame as the warm-up script does.
    ready.actions = {Action::send(R"({"type":"channel_ready"})")};
    ready.replies = {{"ping", R"({"type":"pong"})"}};
    server.set_script(ready);

    EXPECT_EQ(get("/channel/status").body, R"({"available":false})");
    // A ping every second makes the first one fall well inside the 3 s wait below, and no jitter
    // keeps the retry time predictable.
    auto open = post("/channel/open", J{{"sessionToken", "t1"}, {"wsUrl", server.url("/v1/channel")},
                                        {"pingIntervalSec", 1}, {"reconnectJitterMs", 0}}
                                          .dump());
    ASSERT_EQ(open.status, 200);
    EXPECT_EQ(open.body, R"({"ok":true})");
    ASSERT_TRUE(next_event("channel-ready"));
    EXPECT_EQ(get("/channel/status").body, R"({"available":true})");
    EXPECT_TRUE(process_.wait_stderr("[kiv-runtime][channel] ready url=" + server.url("/v1/channel"), 2s));
    auto pinged = server.wait_for(0, [](const FakeConnection& c) { return !c.texts().empty(); }, 3s);
    ASSERT_TRUE(pinged);
    EXPECT_EQ(pinged->texts()[0], R"({"type":"ping"})");
    EXPECT_EQ(pinged->header("Authorization"), "Bearer t1");

    // The handshake of connection 0 carried t1 and cannot change any more. The new token shows in
    // the next handshake, so the reconnect follows and connection 1 is checked for t2.
    EXPECT_EQ(post("/channel/token", R"({"sessionToken":"t2"})").body, R"({"ok":true})");
    EXPECT_EQ(post("/channel/reconnect").body, R"({"ok":true})");
    auto un = next_event("channel-unavailable");
    ASSERT_TRUE(un);
    // A requested reconnect is reported as code 1012 and counts as attempt 1. The HTTP status is
    // null because no handshake was refused, unlike the 401 of the next test.
    EXPECT_EQ(*un, (J{{"attempt", 1}, {"code", 1012}, {"event", "channel-unavailable"}, {"http_status", nullptr}}));
    ASSERT_TRUE(next_event("channel-ready", 4s));  // the retry comes within 2 s
    EXPECT_EQ(server.connection(1)->header("Authorization"), "Bearer t2");
    EXPECT_TRUE(process_.wait_stderr("[kiv-runtime][channel] unavailable code=1012 http_status=None attempt=1 retry_in_ms=",
                                     1s));

    EXPECT_EQ(post("/channel/close").body, R"({"ok":true})");
    // The status must be false as soon as close has answered, even though the service may see the
    // socket end a little later, which is why that is waited for below.
    EXPECT_EQ(get("/channel/status").body, R"({"available":false})");
    auto closed = server.wait_for(1, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->ended, "client_close");
    // Closing or reconnecting without a channel is fine too.
    EXPECT_EQ(post("/channel/close").status, 200);
    EXPECT_EQ(post("/channel/reconnect").status, 200);
    // Unlike the other opens here, this body leaves out pingIntervalSec and reconnectJitterMs.
    EXPECT_EQ(post("/channel/open", R"({"sessionToken":"t","wsUrl":"ws://127.0.0.1:1/"})").status, 422);
}

TEST_F(AsrRoutes, RefusedTokenRejectsTheChannel) {
    FakeAsrServer server;
    Script refuse;
    refuse.refuse_status = 401;
    server.set_script(refuse);
    auto open = post("/channel/open", J{{"sessionToken", "bad"}, {"wsUrl", server.url()}, {"pingIntervalSec", 0},
                                        {"reconnectJitterMs", 0}}
                                          .dump());
    ASSERT_EQ(open.status, 200);
    auto rej = next_event("channel-rejected");
    ASSERT_TRUE(rej);
    // A handshake refused with HTTP 401 is reported as 4401. There was no close frame, so the
    // event has no "reason" member, which the comparison of the whole object also checks.
    EXPECT_EQ(*rej, (J{{"code", 4401}, {"event", "channel-rejected"}}));
    EXPECT_TRUE(process_.wait_stderr("[kiv-runtime][channel] rejected code=4401 http_status=Some(401) detail=http 401", 2s))
        << process_.stderr_text();
    EXPECT_EQ(get("/channel/status").body, R"({"available":false})");
    post("/channel/reconnect");
    // A rejection is final, even for an explicit reconnect. The pause leaves time for a second
    // dial to show up in the connection count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(AsrRoutes, DictationClaimsTheWarmSocket) {
    FakeAsrServer server;
    Script sc;
    // One script covers the life of one socket: start and ready belong to the warm-up, claim to
    // the session's start, stop and the final text to its end. A runtime that sent a second start
    // instead of the claim would leave the service waiting.
    sc.actions = {Action::wait_text("start"), Action::send(R"({"type":"ready"})"), Action::wait_text("claim"),
                  Action::wait_text("stop"), Action::send(R"({"type":"final","text":"warm words"})"),
                  Action::close(1000, "")};
    server.set_script(sc);
    auto up = post("/warm/up", J{{"sessionToken", "tok"}, {"wsUrl", server.url()}, {"serverReadyEvent", true}}.dump());
    ASSERT_EQ(up.status, 200) << up.body;
    const auto id = J::parse(up.body)["warmHandleId"];

    auto started = post("/sessions/start", J{{"mode", "dictation"},
                                             {"audioDeviceId", "default"},
                                             {"onlineAsr",
                                              {{"sessionToken", "tok"},
                                               {"wsUrl", server.url()},
                                               {"warmHandleId", id},
                                               {"serverReadyEvent", true},
                                               {"sceneId", "s1"}}}}
                                               .dump());
    ASSERT_EQ(started.status, 200) << started.body;
    auto session = J::parse(started.body);
    EXPECT_EQ(session["warmAdopted"], true);
    EXPECT_EQ(session["warmServerReady"], true);
    // Lets some audio flow, so that the binary frames checked below exist before the stop.
    std::this_thread::sleep_for(300ms);
    auto stopped = post("/sessions/" + session["sessionId"].get<std::string>() + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    auto result = J::parse(stopped.body);
    EXPECT_EQ(result["engine"], "online-asr");
    EXPECT_EQ(result["finalText"], "warm words");

    // Together with the final text, a single connection proves that the session used the warm
    // socket and did not dial its own wsUrl.
    EXPECT_EQ(server.connection_count(), 1u);
    auto c = server.connection(0);
    ASSERT_TRUE(c);
    // Compared as exact text, so the order of the keys in the claim counts as well as their
    // values.
    EXPECT_NE(std::find(c->texts().begin(), c->texts().end(), R"({"scene_id":"s1","type":"claim","voiceUi":"desktop_hud"})"),
              c->texts().end());
    EXPECT_FALSE(c->binaries().empty());
    EXPECT_TRUE(process_.wait_stderr(fmt::format("[kiv-runtime][warm] claim id={} ok \u2014 adopted", id.get<int>()), 1s))
        << process_.stderr_text();
}

TEST_F(AsrRoutes, DictationIsCarriedOverTheChannel) {
    FakeAsrServer server;
    Script sc;
    // session_closed is the message that ends the session on the channel while the socket stays
    // open; the channel becomes available again after it.
    sc.actions = {Action::send(R"({"type":"channel_ready"})"), Action::wait_text("start"), Action::wait_text("stop"),
                  Action::send(R"({"type":"final","text":"channel words"})"),
                  Action::send(R"({"type":"session_closed"})")};
    server.set_script(sc);
    ASSERT_NO_FATAL_FAILURE(open_channel(server.url()));

    FakeAsrServer unused;  // the session's own URL: never dialled while the channel is idle
    auto started = post("/sessions/start", J{{"mode", "dictation"},
                                             {"audioDeviceId", "default"},
                                             {"onlineAsr", {{"sessionToken", "tok"}, {"wsUrl", unused.url()}, {"channel", true}}}}
                                               .dump());
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string sid = J::parse(started.body)["sessionId"];
    // Available means free for a session, not merely connected: while it carries one, the channel
    // reports false.
    EXPECT_EQ(get("/channel/status").body, R"({"available":false})");
    auto began = next_event("asr-session-started");
    ASSERT_TRUE(began);
    EXPECT_EQ(*began, (J{{"backend_session_id", nullptr}, {"event", "asr-session-started"}, {"sid", sid}}));
    std::this_thread::sleep_for(300ms);
    auto stopped = post("/sessions/" + sid + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(J::parse(stopped.body)["finalText"], "channel words");

    auto c = server.connection(0);
    ASSERT_TRUE(c);
    ASSERT_GE(c->texts().size(), 2u);
    // The first text is the session's start frame. The 30 s ping interval of open_channel keeps a
    // ping from taking this place.
    EXPECT_NE(c->texts()[0].find(R"("warm":false)"), std::string::npos);
    EXPECT_FALSE(c->binaries().empty());
    EXPECT_EQ(unused.connection_count(), 0u);
    // The stop may answer before the channel is idle again, so the status is polled, up to 50
    // times 20 ms or about one second.
    for (int i = 0; i < 50 && get("/channel/status").body != R"({"available":true})"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(get("/channel/status").body, R"({"available":true})");
}

// The service refuses the channel while a session streams 1 ms frames: the write that meets the refusal
// fails, yet the refusal decides. The channel is rejected with the service's code and reason (no
// "channel-unavailable", no reconnect with the refused token) and the stop answers the quota error.
TEST_F(AsrRoutes, ChannelRefusalMeetingTheAudioIsReportedAsTheRefusal) {
    constexpr const char* kQuota = "Weekly voice word quota is exhausted.";
    // Which write meets the close depends on timing, so the race is run three times, each with a
    // new service but against the same runtime. Each later round therefore also shows that a
    // rejected channel can be opened again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        FakeAsrServer server;
        Script sc;
        // At one frame per millisecond, some 400 frames have been due when the close comes and the
        // next is about a millisecond away, so a write is very likely to meet it.
        sc.actions = {Action::send(R"({"type":"channel_ready"})"), Action::wait_text("start"), Action::sleep(400),
                      Action::close(4403, kQuota)};
        server.set_script(sc);
        ASSERT_NO_FATAL_FAILURE(open_channel(server.url("/v1/channel")));

        FakeAsrServer unused;
        auto started = post("/sessions/start", J{{"mode", "dictation"},
                                                 {"audioDeviceId", "default"},
                                                 {"onlineAsr",
                                                  {{"sessionToken", "tok"},
                                                   {"wsUrl", unused.url()},
                                                   {"channel", true},
                                                   {"frameMs", 1}}}}
                                                   .dump());
        ASSERT_EQ(started.status, 200) << started.body;
        const std::string sid = J::parse(started.body)["sessionId"];

        ASSERT_NO_FATAL_FAILURE(expect_channel_refused(kQuota));

        // The session outlives its channel for a while before the stop, so the quota error has to
        // be kept until it is asked for.
        std::this_thread::sleep_for(400ms);
        auto stopped = post("/sessions/" + sid + "/stop");
        EXPECT_EQ(stopped.status, 502);
        auto body = J::parse(stopped.body, nullptr, false);
        ASSERT_TRUE(body.is_object() && body.contains("error")) << stopped.body;
        EXPECT_EQ(body["error"], (J{{"category", "quota"}, {"code", "voice_words_quota_exhausted"}, {"message", kQuota}}))
            << stopped.body;
        EXPECT_TRUE(process_.wait_stderr(fmt::format("rejected code=4403 http_status=None detail=ws close code=4403 reason={}", kQuota), 1s))
            << process_.stderr_text();
        // A failed write must not be logged as the cause when the service's close explains it.
        EXPECT_EQ(process_.stderr_text().find("uplink send failed"), std::string::npos);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(server.connection_count(), 1u);  // the refused token is not tried again
        EXPECT_EQ(get("/channel/status").body, R"({"available":false})");
    }
}

// How the stand-in service's socket ends after its close frame.
struct SocketEnd {
    const char* name;
    std::optional<Action> after_close;  // none: the socket stays open whatever the runtime does
};

// Shared by the direct and the channel test, so both meet the same three endings.
const SocketEnd kSocketEnds[] = {
    {"close then drop", Action::drop()},
    {"close then reset", Action::reset()},
    {"close then keep open", std::nullopt},
};

// The stand-in reads the start frame and 0.4 s of 1 ms audio frames, sends its close frame, then ends
// its socket as `end` says.
Script closing_service(bool channel, std::uint16_t code, const std::string& reason, const SocketEnd& end) {
    Script sc;
    // open_channel waits for this message before a session starts, so it has to come ahead of the
    // wait for the start frame.
    if (channel) sc.actions.push_back(Action::send(R"({"type":"channel_ready"})"));
    sc.actions.push_back(Action::wait_text("start"));
    sc.actions.push_back(Action::sleep(400));
    // Sending the close frame and ending the socket are separate actions, so the same frame can be
    // followed by a drop, a reset or nothing.
    sc.actions.push_back(Action::send_close(code, reason));
    if (end.after_close) sc.actions.push_back(*end.after_close);
    return sc;
}

// A direct session whose service closes while audio still flows: the close frame is the outcome however
// the service's socket ends after it (the runtime's next write may fail or be reset, or TCP may never
// end), and the stop answers within 3 s as it does for a service that waits for our close.
TEST_F(AsrRoutes, DirectSessionTakesTheServicesCloseHoweverItsSocketEnds) {
    constexpr const char* kQuota = "Weekly voice word quota is exhausted.";
    struct Case {
        std::uint16_t code;
        std::string reason;
        J error;
    };
    // Three ways an error is built: 4403 with the quota text gives a quota error that keeps the
    // text as its message; 1011 without a reason gets a message of its own; 1008 has code
    // "unknown", no category, and the service's reason as its message.
    const Case cases[] = {
        {4403, kQuota, J{{"category", "quota"}, {"code", "voice_words_quota_exhausted"}, {"message", kQuota}}},
        {1011, "", J{{"category", "upstream"}, {"code", "server_error"}, {"message", "Server internal error"}}},
        {1008, "policy", J{{"code", "unknown"}, {"message", "policy"}}},
    };
    // Three endings times three codes make nine sessions against one runtime, each with its own
    // service and at least 0.8 s long.
    for (const SocketEnd& end : kSocketEnds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}, code {}", end.name, c.code));
            FakeAsrServer server;
            server.set_script(closing_service(false, c.code, c.reason, end));
            const std::string sid = stop_at_800ms_expecting(
                J{{"sessionToken", "tok"}, {"wsUrl", server.url()}, {"frameMs", 1}}, c.error);
            if (sid.empty()) return;

            std::optional<J> closed;
            // Passes over a ws-close that belongs to another session. Each call has its own 2 s,
            // and the loop ends without a match once none comes in that time.
            while (auto line = next_event("ws-close", 2s))
                if (line->value("sid", "") == sid) {
                    closed = line;
                    break;
                }
            ASSERT_TRUE(closed) << process_.stderr_text();
            EXPECT_EQ((*closed)["code"], c.code) << closed->dump();
            EXPECT_EQ((*closed)["reason"], c.reason) << closed->dump();
            EXPECT_EQ(server.connection_count(), 1u);
        }
    }
}

// The same over the persistent channel: the service refuses it with 4403 while a session streams. The
// channel is rejected with the service's code (no "channel-unavailable", no second connection with the
// refused token) and the stop answers the quota error within 3 s, however the socket ends.
TEST_F(AsrRoutes, ChannelTakesTheServicesRefusalHoweverItsSocketEnds) {
    constexpr const char* kQuota = "Weekly voice word quota is exhausted.";
    for (const SocketEnd& end : kSocketEnds) {
        SCOPED_TRACE(end.name);
        FakeAsrServer server;
        server.set_script(closing_service(true, 4403, kQuota, end));
        ASSERT_NO_FATAL_FAILURE(open_channel(server.url("/v1/channel")));

        FakeAsrServer unused;
        const std::string sid = stop_at_800ms_expecting(
            J{{"sessionToken", "tok"}, {"wsUrl", unused.url()}, {"channel", true}, {"frameMs", 1}},
            J{{"category", "quota"}, {"code", "voice_words_quota_exhausted"}, {"message", kQuota}});
        if (sid.empty()) return;

        // The rejection was emitted before or during the stop. It can still be read here because
        // nothing has taken lines off stdout since open_channel.
        ASSERT_NO_FATAL_FAILURE(expect_channel_refused(kQuota, 3s));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(server.connection_count(), 1u);  // the refused token is not tried again
        EXPECT_EQ(unused.connection_count(), 0u);
    }
}

// A cancelled dictation on a socket of its own: the service answers our close 1000 "client_cancel" with its
// close, and that close is the outcome: "ws-close" with its code, no "session-streaming-ended", no socket
// error, and the clean-up logs the service's code.
TEST_F(AsrRoutes, CancelEndsWithTheServicesAnswerToOurClose) {
    FakeAsrServer server;
    Script sc;
    // The service sends nothing of its own and just waits for the connection to end, so the cancel
    // is what starts the closing.
    sc.actions = {Action::wait_end()};
    server.set_script(sc);
    auto started = post("/sessions/start", J{{"mode", "dictation"},
                                             {"audioDeviceId", "default"},
                                             {"onlineAsr", {{"sessionToken", "tok"}, {"wsUrl", server.url()}}}}
                                               .dump());
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string sid = J::parse(started.body)["sessionId"];
    // Audio at the service proves that the socket is open and streaming; a cancel before that
    // would test giving up a connection attempt instead.
    ASSERT_TRUE(server.wait_for(0, [](const FakeConnection& c) { return !c.binaries().empty(); }));

    auto cancelled = post("/sessions/" + sid + "/cancel");
    EXPECT_EQ(cancelled.status, 200);
    auto seen = events_until("ws-close");
    ASSERT_FALSE(seen.empty()) << process_.stderr_text();
    for (const auto& e : seen) EXPECT_NE(e.value("event", ""), "session-streaming-ended") << e.dump();
    // The empty reason tells the two closes apart: the service's answer has none, while our own
    // frame says "client_cancel". Reporting our own close as the outcome would fail here.
    EXPECT_EQ(seen.back(), (J{{"code", 1000}, {"event", "ws-close"}, {"reason", ""}, {"sid", sid}}));
    EXPECT_TRUE(process_.wait_stderr(fmt::format("[kiv-runtime][cancel] {} ws closed code=1000 reason=", sid), 4s))
        << process_.stderr_text();
    EXPECT_EQ(process_.stderr_text().find("WebSocket error"), std::string::npos) << process_.stderr_text();
    auto c = server.wait_for(0, [](const FakeConnection& f) { return !f.ended.empty(); });
    ASSERT_TRUE(c);
    // The other half of the exchange: the frame the service received from the runtime does carry
    // the reason.
    EXPECT_TRUE(closed_by_client_with(*c, 1000, "client_cancel"));
}

}  // namespace
}  // namespace kiv::test
