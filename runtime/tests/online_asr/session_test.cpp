// Recognition sessions against the fake recognition service.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <thread>

#include "online_asr/asr_test_util.hpp"

namespace kiv::online_asr {
namespace {

using kiv::test::Action;
using kiv::test::FakeAsrServer;
using kiv::test::FakeConnection;
using kiv::test::Script;
using kiv::test::sawtooth_value;
using namespace kiv::online_asr::testing;

// Each test gets its own runtime and event capture, so the event counts checked below belong to
// that test's sessions alone.
class AsrSession : public ::testing::Test {
protected:
    std::unique_ptr<rt::Runtime> rt_ = make_runtime();
    EventCapture events_;

    StartedSession start(OnlineAsrConfig cfg, std::uint32_t in_rate = 16000, std::uint16_t in_ch = 1) {
        return start_transport(std::move(cfg), in_rate, in_ch, std::nullopt, std::nullopt, false);
    }
};

// Builds a script that holds its answers until the stop frame has arrived. The client's stop
// therefore drives the end of the session, and the given actions run in their order after it.
Script answer_after_stop(std::vector<Action> after) {
    Script s;
    s.actions.push_back(Action::wait_text("stop"));
    for (auto& a : after) s.actions.push_back(std::move(a));
    return s;
}

// Follows one plain session from end to end: the upgrade request, the text frames, the audio
// bytes, the counters in the outcome and the event lines.
TEST_F(AsrSession, FreshPcmSessionSendsExactFramesAndStop) {
    FakeAsrServer server;
    server.set_script(answer_after_stop({Action::send(R"({"type":"final","text":"hello"})"),
                                         Action::send(R"({"type":"asr_done"})"), Action::close(1000, "done")}));
    auto s = start(config_for(server.url(), "S1"));
    feed_sawtooth(s.tap, 0, 4000);  // 250 ms
    s.tap.blocking_send(StopChunk{});
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);

    // The client's outcome can be ready before the server thread has recorded the end of the
    // connection, so the test waits for `ended` before it reads the recorded frames.
    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->target, "/v1/asr");
    // Comparing vectors checks the order of the headers as well as their names, and it fails on
    // any additional header.
    EXPECT_EQ(c->header_names(), (std::vector<std::string>{"Authorization", "Host", "Connection", "Upgrade",
                                                        "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
    EXPECT_EQ(c->header("Authorization"), "Bearer tok");
    EXPECT_EQ(c->header("Host"), "127.0.0.1");
    EXPECT_EQ(c->header("Connection"), "Upgrade");

    auto texts = c->texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0],
              R"({"itn":true,"lang":"auto","punctuate":true,"ready_event":false,"type":"start","voiceUi":"desktop_hud"})");
    EXPECT_EQ(texts[1], R"({"output_mode":"correction","type":"stop"})");

    // One full 200 ms frame, then the remaining 50 ms padded with zeros.
    auto bins = c->binaries();
    // A frame is 3200 samples at 16 kHz, or 6400 bytes. The 4000 samples fill one frame and leave
    // 800, which are followed by 2400 zeros to complete the second.
    ASSERT_EQ(bins.size(), 2u);
    EXPECT_EQ(bins[0].size(), 6400u);
    EXPECT_EQ(bins[1].size(), 6400u);
    auto values = pcm_values(c->binary_bytes());
    for (std::size_t i = 0; i < 6400; ++i)
        ASSERT_EQ(values[i], i < 4000 ? sawtooth_value(i) : 0) << "sample " << i;

    EXPECT_EQ(r->text, "hello");
    EXPECT_FALSE(r->error);
    EXPECT_EQ(r->close_code, 1000);
    EXPECT_EQ(r->close_reason, "done");
    EXPECT_EQ(r->uplink_codec, "pcm_s16le");
    // The counters include the padding: 6400 samples, not the 4000 that were fed. At two bytes per
    // sample that gives the 12800 wire bytes below.
    EXPECT_EQ(r->audio_samples_generated, 6400u);
    EXPECT_EQ(r->audio_samples_sent, 6400u);
    EXPECT_EQ(r->audio_samples_overflowed, 0u);
    EXPECT_EQ(r->audio_wire_bytes_sent, 12800u);
    EXPECT_TRUE(r->stop_sent);
    EXPECT_TRUE(r->asr_done_seen);
    EXPECT_FALSE(r->polish_terminal_seen);

    ASSERT_EQ(events_.events("asr-ready").size(), 1u);
    auto ready = events_.events("asr-ready")[0];
    for (const char* k : {"ws_connected_at", "start_frame_sent_at", "ready_at"}) EXPECT_TRUE(ready[k].is_number_unsigned());
    // The size check catches a field added to the line, which the loop over known keys would not
    // notice.
    EXPECT_EQ(ready.size(), 5u);
    auto first = events_.events("first-frame-sent");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].size(), 3u);
    EXPECT_GT(first[0]["sent_at"].get<std::uint64_t>(), 0u);
    auto stop = events_.events("stop-sent");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].size(), 3u);
    auto close = events_.events("ws-close");
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0], (nlohmann::json{{"event", "ws-close"}, {"sid", "S1"}, {"code", 1000}, {"reason", "done"}}));
    // A close with code 1000 and no error writes a ws-close line but no session-streaming-ended
    // line.
    EXPECT_TRUE(events_.events("session-streaming-ended").empty());
}

// Decodes what the server received and compares it with the input by similarity, since Opus is
// lossy and delays the signal, so sample-by-sample equality cannot hold.
TEST_F(AsrSession, OpusUplinkPacketsDecodeBackToTheInput) {
    FakeAsrServer server;
    server.set_script(answer_after_stop({Action::close(1000, "")}));
    auto cfg = config_for(server.url(), "S2");
    cfg.opus_uplink = true;
    auto s = start(std::move(cfg));
    // 1 s of a 440 Hz tone, 10 ms blocks.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2 * M_PI * 440.0 * i / 16000.0);
    // The tone splits evenly into 100 blocks of 160 samples, so no partial block is left over.
    for (std::size_t off = 0; off < tone.size(); off += 160)
        s.tap.blocking_send(SamplesChunk{std::vector<float>(tone.begin() + off, tone.begin() + off + 160)});
    s.tap.blocking_send(StopChunk{});
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->uplink_codec, "opus");

    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    EXPECT_NE(c->texts()[0].find(R"("codec":"opus")"), std::string::npos);
    EXPECT_NE(c->texts()[0].find(R"("packet_ms":20)"), std::string::npos);

    int err = 0;
    // One decoder serves all messages, because Opus carries state from packet to packet. The
    // packets must be decoded in the order they were sent.
    OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<float> decoded;
    std::uint64_t wire = 0;
    // A binary message is a run of packets, each with a two-byte length, high byte first, and then
    // that many bytes of Opus data.
    for (const auto& msg : c->binaries()) {
        wire += msg.size();
        std::size_t off = 0, packets = 0;
        while (off < msg.size()) {
            // Both bounds are checked before the bytes are used: first that the length field fits
            // in the message, then that the packet it announces does.
            ASSERT_LE(off + 2, msg.size());
            // The casts to an unsigned byte stop a value of 0x80 or more from being sign-extended.
            // For example, the bytes 0x01 0x2C give 256 + 44 = 300.
            const std::size_t len = (static_cast<std::uint8_t>(msg[off]) << 8) | static_cast<std::uint8_t>(msg[off + 1]);
            ASSERT_LE(off + 2 + len, msg.size());
            std::vector<float> pcm(320);
            const int n = opus_decode_float(dec, reinterpret_cast<const unsigned char*>(msg.data() + off + 2),
                                            static_cast<opus_int32>(len), pcm.data(), 320, 0);
            // 20 ms at 16 kHz is 320 samples, which is also the room in `pcm`. A negative result
            // would be an Opus error code and fails here too.
            ASSERT_EQ(n, 320);
            decoded.insert(decoded.end(), pcm.begin(), pcm.end());
            off += 2 + len;
            ++packets;
        }
        // Ten packets of 20 ms make one 200 ms message, so the one-second tone takes five messages
        // and 50 packets.
        EXPECT_EQ(packets, 10u);
    }
    opus_decoder_destroy(dec);
    // The byte counter covers the length fields as well as the Opus data, since whole message
    // sizes are added up here.
    EXPECT_EQ(wire, r->audio_wire_bytes_sent);
    ASSERT_EQ(decoded.size(), 16000u);
    // Best normalised correlation over the codec's delay.
    double best = 0;
    // Tries shifts of up to 399 samples, just under 25 ms, and keeps the best match, so the test
    // does not depend on the exact codec delay.
    for (std::size_t lag = 0; lag < 400; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        // The first 2000 samples are left out, so the start of the stream, where the codec has
        // little history, does not pull the score down. The bound on `i + lag` keeps the shifted
        // index inside `decoded`.
        for (std::size_t i = 2000; i + lag < 16000; ++i) {
            xy += tone[i] * decoded[i + lag];
            xx += tone[i] * tone[i];
            yy += decoded[i + lag] * decoded[i + lag];
        }
        // Dividing by the energy of both signals makes the score independent of loudness: the same
        // shape at another gain still scores 1.
        best = std::max(best, xy / std::sqrt(xx * yy));
    }
    EXPECT_GT(best, 0.9);
}

TEST_F(AsrSession, ReadinessGateHoldsAudioUntilTheServerIsReadyThenReleasesItInOrder) {
    FakeAsrServer server;
    Script sc;
    // The second ready message is there on purpose. It must neither release audio again nor write
    // another asr-ready line, which the event count at the end checks.
    sc.actions = {Action::wait_text("start"), Action::sleep(300), Action::send(R"({"type":"ready"})"),
                  Action::send(R"({"type":"ready"})"), Action::wait_text("stop"), Action::close(1000, "")};
    server.set_script(sc);
    auto cfg = config_for(server.url(), "S3");
    cfg.server_ready_event = true;
    cfg.server_ready_timeout_ms = 5000;
    auto s = start(std::move(cfg));
    // 10 s of audio before the server is ready: the oldest 2 s fall out of the 8 s pre-roll.
    feed_sawtooth(s.tap, 0, 160000, 1600);
    // The stop is queued behind the audio while the gate may still be closed. The server closes as
    // soon as it sees the stop, so a stop that overtook the held audio would cost samples below.
    s.tap.blocking_send(StopChunk{});
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    EXPECT_NE(c->texts()[0].find(R"("ready_event":true)"), std::string::npos);
    auto values = pcm_values(c->binary_bytes());
    // 160000 samples went in and 8 s of pre-roll holds 128000, so 32000 are dropped. The remainder
    // is exactly 40 frames of 3200, so no zero padding appears at the end.
    ASSERT_EQ(values.size(), 128000u);
    // The first value received must be input sample 32000. The sawtooth makes a gap, a repeat or a
    // swapped block show up as a wrong value at a known index.
    for (std::size_t k = 0; k < values.size(); ++k) ASSERT_EQ(values[k], sawtooth_value(32000 + k)) << k;
    EXPECT_EQ(r->audio_samples_overflowed, 32000u);
    EXPECT_EQ(r->audio_samples_generated, 160000u);
    EXPECT_EQ(events_.events("asr-ready").size(), 1u);
}

TEST_F(AsrSession, ReadyTimeoutFallsBackToLocalReadyOnce) {
    FakeAsrServer server;
    server.set_script(answer_after_stop({Action::close(1000, "")}));
    auto cfg = config_for(server.url(), "S4");
    cfg.server_ready_event = true;
    cfg.server_ready_timeout_ms = 150;
    // The clock starts before the session does, so connection time can only lengthen the measured
    // interval and cannot break the lower bound.
    auto t0 = std::chrono::steady_clock::now();
    auto s = start(std::move(cfg));
    feed_sawtooth(s.tap, 0, 3200);
    // The audio has to arrive while no stop has been sent. The script never sends a ready message,
    // so the timeout is what opens the gate.
    auto c = server.wait_for(0, [](const FakeConnection& c) { return c.binaries().size() == 1; });
    ASSERT_TRUE(c);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    s.tap.blocking_send(StopChunk{});
    ASSERT_TRUE(outcome(*rt_, s.handle));
    EXPECT_EQ(events_.events("asr-ready").size(), 1u);
}

TEST_F(AsrSession, EndCancelsWithAClientCancelCloseAndNoStop) {
    FakeAsrServer server;
    // An empty script gives the server nothing to say or close by itself, so the end of this
    // connection must come from the client.
    server.set_script(Script{});
    auto s = start(config_for(server.url(), "S5"));
    feed_sawtooth(s.tap, 0, 3200);
    // Waiting for the first audio message makes sure the end chunk meets a session that is
    // connected and streaming, not one that is still starting.
    ASSERT_TRUE(server.wait_for(0, [](const FakeConnection& c) { return c.binaries().size() == 1; }));
    s.tap.blocking_send(EndChunk{});
    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ended, "client_close");
    ASSERT_FALSE(c->frames.empty());
    EXPECT_EQ(c->frames.back().kind, kiv::test::FakeFrame::Kind::Close);
    EXPECT_EQ(c->frames.back().code, 1000);
    EXPECT_EQ(c->frames.back().data, "client_cancel");
    EXPECT_EQ(c->texts().size(), 1u);  // the start frame only
    // The service's answer to our close is the outcome: its code, no error.
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->close_code, 1000);
    // The reason is empty because it is taken from the server's reply; the "client_cancel" text
    // that the client sent does not come back as the outcome.
    EXPECT_EQ(r->close_reason, "");
    // The streamed text is evaluated only when the check fails, which is when `error` holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(r->error) << r->error->code << ": " << r->error->message;
}

// The service refuses while 1 ms frames stream: the writes that meet the refusal fail, and the refusal
// is the outcome, not a connection error.
TEST_F(AsrSession, RefusalMeetingTheAudioIsTheOutcome) {
    // The pause of 200 ms after the start frame lets audio get under way before the refusal is
    // sent.
    FakeAsrServer server;
    Script sc;
    sc.actions = {Action::wait_text("start"), Action::sleep(200), Action::close(4403, "Weekly voice word quota is exhausted.")};
    server.set_script(sc);
    auto cfg = config_for(server.url(), "S-quota");
    cfg.frame_ms = 1;
    auto s = start(std::move(cfg));
    // 100 rounds with a 5 ms sleep last at least 500 ms, so the feeding goes on past the refusal.
    // Each round carries 160 samples, which is ten frames of 1 ms.
    for (std::size_t first = 0; first < 16000; first += 160) {
        feed_sawtooth(s.tap, first, 160);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->close_code, 4403);
    EXPECT_EQ(r->close_reason, "Weekly voice word quota is exhausted.");
    // The code alone would be ambiguous, as 4403 is also used for an unverified email in the table
    // further down; here the reason text leads to the quota error.
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->code, "voice_words_quota_exhausted");
}

TEST_F(AsrSession, NoCancelFollowsTheStop) {
    FakeAsrServer server;
    // The 300 ms pause leaves room for a wrongly sent cancel to reach the server and be recorded
    // before the server closes.
    server.set_script(answer_after_stop({Action::sleep(300), Action::close(1000, "")}));
    auto s = start(config_for(server.url(), "S6"));
    s.tap.blocking_send(StopChunk{});
    // Replacing the tap drops the sending side of the audio channel, the situation in which a
    // session that had not been stopped might be cancelled.
    s.tap = WsTap();  // the audio task ends after handing on the stop
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ended, "server_close");
    for (const auto& f : c->frames) EXPECT_NE(f.kind, kiv::test::FakeFrame::Kind::Close);
}

// One way for a connection to end, with the outcome and the event lines it must produce. An empty
// `error_code` means that the session ended cleanly.
struct EndCase {
    const char* name;
    Action action;
    std::uint16_t close_code;
    std::string close_reason;
    std::optional<std::string> error_code;
    std::optional<std::string> category;
    // Holds error_code and category only where the line is expected to have them; the comparison
    // is exact, so a surplus key fails as well.
    nlohmann::json ws_close;          // expected ws-close line without event and sid
    std::optional<std::string> ended;  // session-streaming-ended reason, if written
};

TEST_F(AsrSession, HowTheConnectionEnds) {
    // A close without a code counts as 1000. The email row is matched despite its spaces and
    // capitals, while the reported reason keeps them. Code 4999 has no mapping: it gives "unknown"
    // without a category, and its ws-close line carries no error fields. The fin and reset rows
    // have no close frame, so their code is 0 and the reason is the client's own word for the
    // loss.
    const std::vector<EndCase> cases = {
        {"clean", Action::close(1000, "bye"), 1000, "bye", std::nullopt, std::nullopt,
         {{"code", 1000}, {"reason", "bye"}}, std::nullopt},
        {"empty close", Action::close_empty(), 1000, "", std::nullopt, std::nullopt, {{"code", 1000}, {"reason", ""}},
         std::nullopt},
        {"4401", Action::close(4401, ""), 4401, "", "session_token_expired", "auth",
         {{"code", 4401}, {"reason", ""}, {"error_code", "session_token_expired"}, {"category", "auth"}},
         "session_token_expired"},
        {"4403 email", Action::close(4403, " EMAIL_NOT_VERIFIED "), 4403, " EMAIL_NOT_VERIFIED ", "email_not_verified",
         "auth",
         {{"code", 4403}, {"reason", " EMAIL_NOT_VERIFIED "}, {"error_code", "email_not_verified"}, {"category", "auth"}},
         "email_not_verified"},
        {"4408", Action::close(4408, ""), 4408, "", "protocol_error", "config",
         {{"code", 4408}, {"reason", ""}, {"error_code", "protocol_error"}, {"category", "config"}}, "protocol_error"},
        {"4409", Action::close(4409, ""), 4409, "", "concurrent_limit", "rate-limit",
         {{"code", 4409}, {"reason", ""}, {"error_code", "concurrent_limit"}, {"category", "rate-limit"}},
         "concurrent_limit"},
        {"4410", Action::close(4410, ""), 4410, "", "warm_expired", "connection",
         {{"code", 4410}, {"reason", ""}, {"error_code", "warm_expired"}, {"category", "connection"}}, "warm_expired"},
        {"1011", Action::close(1011, ""), 1011, "", "server_error", "upstream",
         {{"code", 1011}, {"reason", ""}, {"error_code", "server_error"}, {"category", "upstream"}}, "server_error"},
        {"4999", Action::close(4999, "odd"), 4999, "odd", "unknown", std::nullopt, {{"code", 4999}, {"reason", "odd"}},
         "unknown"},
        {"fin", Action::fin(), 0, "connection_lost", "connection_lost", std::nullopt,
         {{"code", 0}, {"reason", "connection_lost"}}, "connection_lost"},
        {"reset", Action::reset(), 0, "connection_error", "connection_error", std::nullopt,
         {{"code", 0}, {"reason", "connection_error"}}, "connection_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture per case keeps the lines of earlier cases out of the counts below.
        EventCapture ev;
        FakeAsrServer server;
        Script sc;
        sc.actions = {Action::wait_text("start"), Action::send(R"({"type":"final","text":"a"})"),
                      Action::send(R"({"type":"final","text":"b"})"),
                      // A reset discards what the client has not read yet; let it read the finals first.
                      Action::sleep(100), c.action};
        server.set_script(sc);
        auto s = start(config_for(server.url(), "E"));
        auto r = outcome(*rt_, s.handle);
        ASSERT_TRUE(r);
        // The finals are joined without a separator, and text already received survives even when
        // the connection is lost.
        EXPECT_EQ(r->text, "ab");
        EXPECT_EQ(r->close_code, c.close_code);
        EXPECT_EQ(r->close_reason, c.close_reason);
        // Turning the error into an optional code lets one comparison cover both a missing error
        // and a wrong one.
        EXPECT_EQ(r->error ? std::optional<std::string>(r->error->code) : std::nullopt, c.error_code);
        if (r->error) {
            EXPECT_EQ(r->error->category, c.category);
        }
        auto closes = ev.events("ws-close");
        ASSERT_EQ(closes.size(), 1u);
        nlohmann::json want = c.ws_close;
        want["event"] = "ws-close";
        want["sid"] = "E";
        EXPECT_EQ(closes[0], want);
        auto ended = ev.events("session-streaming-ended");
        if (c.ended) {
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0], (nlohmann::json{{"engine", "online-asr"}, {"event", "session-streaming-ended"},
                                                {"finalText", "ab"}, {"reason", *c.ended}, {"sessionId", "E"}}));
        } else {
            EXPECT_TRUE(ended.empty());
        }
    }
}

// Sends one message of each kind, with empty, malformed and unknown ones between them, and
// compares the complete sequence of event lines.
TEST_F(AsrSession, ServerMessagesBecomeEventLines) {
    FakeAsrServer server;
    Script sc;
    sc.actions = {
        Action::wait_text("start"),
        Action::send(R"({"type":"session_started","session_id":"b-1"})"),
        Action::send(R"({"type":"partial","text":"hel"})"),
        Action::send(R"({"type":"partial","text":"hello"})"),
        Action::send(R"({"type":"final","text":"hello"})"),
        Action::send(R"({"type":"final","text":""})"),
        Action::send(R"({"type":"partial","text":""})"),
        Action::send(R"({"type":"usage","used_ms":1500,"remaining_ms":null})"),
        Action::send("not json"),
        Action::send(R"({"type":"mystery"})"),
        Action::send(R"({"type":"done"})"),
        Action::send(R"({"type":"polish_delta","text":""})"),
        Action::send(R"({"type":"polish_delta","text":"Hel"})"),
        Action::send(R"({"type":"polish_error","message":"m","code":" c1 ","details":{"k":1}})"),
        Action::send(R"({"type":"polish_done","full_text":"Hello.","model":"m1","output_mode":"o","prompt_version":3})"),
        Action::send(R"({"type":"asr_done"})"),
        Action::close(1000, ""),
    };
    server.set_script(sc);
    auto s = start(config_for(server.url(), "M"));
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "hello");
    ASSERT_TRUE(r->error);  // a clean close after a polish failure still reports it
    EXPECT_EQ(r->error->code, "c1");
    // Both flags are set by messages that came before the close, and the polish error does not
    // stop the later ones from being handled.
    EXPECT_TRUE(r->polish_terminal_seen);
    EXPECT_TRUE(r->asr_done_seen);

    std::vector<nlohmann::json> got;
    for (auto j : events_.events()) {
        const std::string e = j["event"];
        // These two lines belong to the connection rather than to a server message, and asr-ready
        // carries timestamps that cannot be predicted.
        if (e == "asr-ready" || e == "ws-close") continue;
        if (e == "polish-done") {
            // The receive time differs on each run, so its type is checked and the field is then
            // removed to allow an exact comparison.
            EXPECT_TRUE(j["received_at"].is_number_unsigned());
            j.erase("received_at");
        }
        got.push_back(j);
    }
    using J = nlohmann::json;
    // The visible text is the committed text followed by the partial, and a final clears the
    // partial. An empty final still writes its line, but an empty partial writes just the
    // asr-visible line. A null `remaining_ms` becomes 0 and the code " c1 " is trimmed. The
    // invalid JSON, the unknown type, `done` and the empty polish delta leave no line at all.
    const std::vector<J> want = {
        {{"event", "asr-session-started"}, {"sid", "M"}, {"backend_session_id", "b-1"}},
        {{"event", "asr-partial"}, {"sid", "M"}, {"text", "hel"}},
        {{"event", "asr-visible"}, {"sid", "M"}, {"visible_text", "hel"}, {"partial_text", "hel"}, {"committed_text", ""}},
        {{"event", "asr-partial"}, {"sid", "M"}, {"text", "hello"}},
        {{"event", "asr-visible"}, {"sid", "M"}, {"visible_text", "hello"}, {"partial_text", "hello"}, {"committed_text", ""}},
        {{"event", "asr-final"}, {"sid", "M"}, {"text", "hello"}},
        {{"event", "asr-visible"}, {"sid", "M"}, {"visible_text", "hello"}, {"partial_text", ""}, {"committed_text", "hello"}},
        {{"event", "asr-final"}, {"sid", "M"}, {"text", ""}},
        {{"event", "asr-visible"}, {"sid", "M"}, {"visible_text", "hello"}, {"partial_text", ""}, {"committed_text", "hello"}},
        {{"event", "asr-visible"}, {"sid", "M"}, {"visible_text", "hello"}, {"partial_text", ""}, {"committed_text", "hello"}},
        {{"event", "asr-usage"}, {"sid", "M"}, {"used_ms", 1500}, {"remaining_ms", 0}},
        {{"event", "polish-delta"}, {"sid", "M"}, {"text", "Hel"}},
        {{"event", "polish-error"}, {"sid", "M"}, {"message", "m"}, {"code", "c1"}, {"details", {{"k", 1}}}},
        {{"event", "polish-done"}, {"sid", "M"}, {"full_text", "Hello."}, {"model", "m1"}, {"output_mode", "o"}, {"prompt_version", 3}},
        {{"event", "asr-done"}, {"sid", "M"}},
    };
    EXPECT_EQ(got, want);
    // Lines are compact with sorted keys.
    for (const auto& l : events_.lines()) {
        // This compares the raw text, because equality of parsed JSON would not reveal a change in
        // spacing or key order.
        if (l.find("asr-usage") != std::string::npos) {
            EXPECT_EQ(l, R"({"event":"asr-usage","remaining_ms":0,"sid":"M","used_ms":1500})");
        }
    }
}

TEST_F(AsrSession, SessionClosedMetaAndQuotaPolishError) {
    // `before` is sent ahead of the close, so each case shows how earlier messages and the close
    // code combine into one error.
    struct Case {
        std::vector<Action> before;
        Action close;
        std::string code, message;
        std::optional<std::string> category;
    };
    // In the first row the trimmed code from session_closed replaces the one for 4408, while
    // message and category still come from the close code. In the second the polish error supplies
    // code and message for a 4403, without a category. The third adds a session_closed that fills
    // in just the category.
    const std::vector<Case> cases = {
        {{Action::send(R"({"type":"session_closed","error_code":" x "})")}, Action::close(4408, ""), "x",
         "Audio frame format error", "config"},
        {{Action::send(R"({"type":"polish_error","message":"pm","error_code":"pq"})")}, Action::close(4403, ""), "pq", "pm",
         std::nullopt},
        {{Action::send(R"({"type":"polish_error","message":"pm","error_code":"pq"})"),
          Action::send(R"({"type":"session_closed","category":"cat"})")},
         Action::close(4403, ""), "pq", "pm", "cat"},
    };
    for (const auto& c : cases) {
        FakeAsrServer server;
        Script sc;
        sc.actions.push_back(Action::wait_text("start"));
        for (const auto& a : c.before) sc.actions.push_back(a);
        sc.actions.push_back(c.close);
        server.set_script(sc);
        auto s = start(config_for(server.url(), "Q"));
        auto r = outcome(*rt_, s.handle);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->error);
        EXPECT_EQ(r->error->code, c.code);
        EXPECT_EQ(r->error->message, c.message);
        EXPECT_EQ(r->error->category, c.category);
    }
}

TEST_F(AsrSession, ConnectFailures) {
    {
        FakeAsrServer server;
        Script sc;
        // The server answers the upgrade request with this HTTP status, so no WebSocket is ever
        // opened.
        sc.refuse_status = 401;
        server.set_script(sc);
        auto s = start(config_for(server.url(), "F1"));
        auto r = outcome(*rt_, s.handle);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->error);
        EXPECT_EQ(r->error->code, "connection_error");
        EXPECT_EQ(r->error->message, "WebSocket connect failed: HTTP error: 401 Unauthorized");
        EXPECT_EQ(r->close_reason, "connection_error");
        EXPECT_EQ(r->close_code, 0);
    }
    // The lines are taken before the next sessions start, so the first two belong to F1. Their
    // order matters: the session-streaming-ended line precedes ws-close.
    auto lines = events_.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"engine":"online-asr","event":"session-streaming-ended","finalText":"","reason":"connection_error","sessionId":"F1"})");
    EXPECT_EQ(lines[1], R"({"code":0,"event":"ws-close","reason":"connection_error","sid":"F1"})");

    // A token with a line break is never put into a request.
    FakeAsrServer server;
    auto cfg = config_for(server.url(), "F2");
    // The CR LF would end the Authorization header early and turn the remainder of the token into
    // a header of its own.
    cfg.session_token = "tok\r\nX-Evil: 1";
    auto s = start(std::move(cfg));
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r && r->error);
    EXPECT_EQ(r->error->code, "connection_error");
    EXPECT_TRUE(r->error->message.starts_with("Failed to build WS request: ")) << r->error->message;
    // The message must not repeat the token, since error messages are passed on in the outcome.
    EXPECT_EQ(r->error->message.find("Evil"), std::string::npos);

    // Plain ws:// leaves the machine only with TLS.
    auto s3 = start(config_for("ws://asr.example.com/v1", "F3"));
    auto r3 = outcome(*rt_, s3.handle);
    ASSERT_TRUE(r3 && r3->error);
    EXPECT_TRUE(r3->error->message.starts_with("Failed to build WS request: ")) << r3->error->message;
    // The F2 session was pointed at this server, so a count of zero shows that it failed before
    // any connection was made.
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(AsrSession, TlsSessionWithTheTestCa) {
    // The flag makes the fake server speak TLS. Its URL then names localhost instead of the
    // numeric address, as the Host check below shows.
    FakeAsrServer server(true);
    server.set_script(answer_after_stop({Action::send(R"({"type":"final","text":"secure"})"), Action::close(1000, "")}));
    auto s = start(config_for(server.url(), "T1"));
    feed_sawtooth(s.tap, 0, 3200);
    s.tap.blocking_send(StopChunk{});
    auto r = outcome(*rt_, s.handle);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->error) << r->error->message;
    EXPECT_EQ(r->text, "secure");
    auto c = server.connection(0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->header("Host"), "localhost");

    // Without the test CA the server is not trusted.
    ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
    auto s2 = start(config_for(server.url(), "T2"));
    auto r2 = outcome(*rt_, s2.handle);
    ASSERT_TRUE(r2 && r2->error);
    EXPECT_EQ(r2->error->code, "connection_error");
    EXPECT_NE(r2->error->message.find("certificate verify failed"), std::string::npos) << r2->error->message;
}

TEST_F(AsrSession, AbortEndsTheSessionWithoutAnOutcome) {
    FakeAsrServer server;
    server.set_script(Script{});
    auto s = start(config_for(server.url(), "A1"));
    // The start frame shows that the session is connected, so the abort meets a running session
    // and not one that is still connecting.
    ASSERT_TRUE(server.wait_for(0, [](const FakeConnection& c) { return c.texts().size() == 1; }));
    // The receiver is moved out of the handle so that the test can still wait on it after the
    // abort; the emptied optional is then cleared.
    auto rx = std::move(*s.handle.result_rx);
    s.handle.result_rx.reset();
    s.handle.abort();
    auto r = rt_->block_on(rt::with_timeout(std::chrono::seconds(5), rx.recv()));
    // The result has two layers: the outer one is empty if the five seconds ran out, the inner one
    // if the channel closed without a value. An abort must give the second case.
    ASSERT_TRUE(r);       // the wait ended in time
    EXPECT_FALSE(*r);     // with the reply closed
    // The socket is let go.
    EXPECT_TRUE(server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); }));
}

TEST_F(AsrSession, ConnectTimesOutAgainstAStalledServer) {
    FakeAsrServer server;
    Script sc;
    sc.stall = true;
    server.set_script(sc);
    // This test calls `connect` directly, without a session around it, so it can pass a short
    // limit and see the error kind before it becomes a general connection error.
    auto req = build_upgrade_request(server.url(), "tok");
    ASSERT_TRUE(req);
    auto t0 = std::chrono::steady_clock::now();
    auto r = rt_->block_on(ws::WsConnection::connect(*req, std::chrono::milliseconds(300)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ws::ConnectError::Kind::Timeout);
    EXPECT_EQ(r.error().message, "timed out after 300ms");
    // The bound is far above the 300 ms limit to allow for a slow machine, yet low enough to show
    // that the limit ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
}  // namespace kiv::online_asr
