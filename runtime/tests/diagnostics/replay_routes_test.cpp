// The decode probe and the recorded-audio replay through the real start-up and HTTP server, against the
// fake recognition service on loopback.
#include <gtest/gtest.h>

#include <bit>

#include "diagnostics/audio_fixtures.hpp"
#include "diagnostics/replay_asr.hpp"
#include "fakes/fake_asr_server.hpp"
#include "online_asr/asr_test_util.hpp"
#include "harness/app_fixture.hpp"
#include "harness/http_client.hpp"

namespace kiv::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using online_asr::testing::pcm_values;
using test::Action;
using test::Bytes;
using test::FakeAsrServer;
using test::FakeConnection;
using test::Script;

// Float samples as a 32-bit float WAV: the replay reads them back bit for bit.
Bytes float_wav(const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels) {
    // Format tag 3 means IEEE float in a WAV header, and 32 is the sample width in bits. Samples
    // of several channels have to be passed already interleaved.
    Bytes data;
    for (float f : samples) test::put32(data, std::bit_cast<std::uint32_t>(f));
    return test::wav_bytes({3, channels, rate, 32}, data);
}


// Waiting for "stop" holds the answer back until the client has sent its audio, so the counters in
// the reply cover the whole replay. The result, the done message and the close then follow in that
// order.
Script replay_final_script(const std::string& text) {
    Script s;
    s.actions = {Action::wait_text("stop"), Action::send(json{{"type", "final"}, {"text", text}}.dump()),
                 Action::send(R"({"type":"asr_done"})"), Action::close(1000, "done")};
    return s;
}

class ReplayRoutes : public ::testing::Test {
protected:
    test::HttpResponse post(const std::string& path, const json& body) {
        return client_.request("POST", path,
                               {{"Authorization", std::string("Bearer ") + test::kTestToken},
                                {"Content-Type", "application/json"}},
                               body.dump());
    }
    // The routes take a path, not the audio itself, so each test writes its input to disk and
    // sends the returned name.
    std::string file(const std::string& name, const Bytes& bytes) {
        const std::string p = dir_.path() + "/" + name;
        test::write_bytes(p, bytes);
        return p;
    }
    // The target format makes a frame 3200 samples: 16000 a second, one channel, 200 ms. No pace
    // is set, so a replay runs in real time unless the test adds "fast".
    json replay_body(const std::string& path, const std::string& url) {
        return {{"filePath", path}, {"sessionToken", "tok"}, {"wsUrl", url},
                {"targetSampleRate", 16000}, {"targetChannels", 1}, {"frameMs", 200}};
    }

    // Declared first and so destroyed last: the input files stay in place until the application
    // has stopped.
    test::TempDir dir_;
    test::AppFixture app_;
    // The client waits longer than the replay's own 60 s limit, so a stuck replay would show as
    // the server's answer and not as a client time-out.
    test::HttpClient client_{app_.port(), "127.0.0.1", 90s};
};

TEST_F(ReplayRoutes, ProbeOfOneSecondAt16kHzIsExact) {
    const auto path = file("one.wav", test::wav_bytes({}, test::pcm16_bytes(test::sine16(440, 16000, 16000))));
    auto r = post("/debug/replay-probe", {{"file_path", path}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The body is compared as text, which also fixes the sorted key order and the duration written
    // as 1.0, not 1.
    EXPECT_EQ(r.body, R"({"channels":1,"duration_secs":1.0,"ok":true,"sample_rate":16000,"samples":16000})");
}

TEST_F(ReplayRoutes, ProbeAnswersDecodeErrorsAsText) {
    struct Case {
        json body;
        int status;
        std::string text;
    };
    // The extension is a supported one, so the request passes the format check and fails only when
    // the file is opened.
    const std::string gone = dir_.path() + "/gone.ogg";
    // The last row sends a JSON array: the body is also accepted by position, with the first
    // element as the path. That path has no extension, hence the lone dot in the message.
    const Case cases[] = {
        {{{"file_path", dir_.path() + "/x.mp3"}}, 400, "Unsupported audio format '.mp3'. Use .ogg, .wav, or .pcm"},
        {{{"file_path", gone}}, 400, "Failed to open " + gone + ": No such file or directory"},
        {json::array({dir_.path() + "/y"}), 400, "Unsupported audio format '.'. Use .ogg, .wav, or .pcm"},
    };
    for (const auto& c : cases) {
        auto r = post("/debug/replay-probe", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.text);
    }
    // This route spells its member file_path. The camel-case name used by the replay route does
    // not count, so the required member is missing.
    auto missing = post("/debug/replay-probe", {{"filePath", "a.wav"}});
    EXPECT_EQ(missing.status, 422);
    EXPECT_NE(missing.body.find("file_path"), std::string::npos) << missing.body;
}

TEST_F(ReplayRoutes, FastOpusReplayReturnsTheServiceTextWithItsCounters) {
    FakeAsrServer server;
    server.set_script(replay_final_script("hello wörld"));
    const auto path = file("one.wav", test::wav_bytes({}, test::pcm16_bytes(test::sine16(440, 16000, 16000))));
    json body = replay_body(path, server.url());
    body["pace"] = "fast";
    body["opusUplink"] = true;
    body["tailSilenceMs"] = 200;
    // Taken before the request goes out, as the lower bound for the time at which the server says
    // it received it. Both are milliseconds since the epoch.
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto r = post("/debug/replay-asr", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = json::parse(r.body);

    std::vector<std::string> keys;
    // Parsed a second time with the ordered type, because `j` has its keys sorted and cannot show
    // the order of the reply.
    const auto ordered = nlohmann::ordered_json::parse(r.body);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "sessionId", "elapsedMs", "finalText", "chars", "closeCode", "closeReason", "stopSent",
                        "asrDoneSeen", "polishTerminalSeen", "error", "inputSamples", "inputDurationMs",
                        "sourceSampleRate", "sourceChannels", "tailSilenceMs", "audioSamplesGenerated",
                        "audioSamplesOverflowed", "audioSamplesSent", "audioWireBytesSent", "uplinkCodec",
                        "replayRequestReceivedAt", "replayAudioLoadedAt", "wsConnectStartedAt", "warmAdopted"}));
    EXPECT_EQ(j["finalText"], "hello wörld");
    // Characters are counted, not bytes: the ö takes two bytes in UTF-8, so the same text is 12
    // bytes long.
    EXPECT_EQ(j["chars"], 11);
    EXPECT_EQ(j["closeCode"], 1000);
    EXPECT_EQ(j["closeReason"], "done");
    EXPECT_EQ(j["stopSent"], true);
    EXPECT_EQ(j["asrDoneSeen"], true);
    EXPECT_EQ(j["polishTerminalSeen"], false);
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_EQ(j["inputSamples"], 16000);
    EXPECT_EQ(j["inputDurationMs"], 1000);
    EXPECT_EQ(j["sourceSampleRate"], 16000);
    EXPECT_EQ(j["sourceChannels"], 1);
    // The silence counts as generated audio but not as input: 16000 samples from the file plus
    // 3200 of silence make the 19200 below, while inputSamples stays at 16000.
    EXPECT_EQ(j["tailSilenceMs"], 200);
    // 1 s of audio and 200 ms of silence: six 200 ms frames, every one sent.
    EXPECT_EQ(j["audioSamplesGenerated"], 19200);
    EXPECT_EQ(j["audioSamplesOverflowed"], 0);
    EXPECT_EQ(j["audioSamplesSent"], 19200);
    EXPECT_EQ(j["uplinkCodec"], "opus");
    EXPECT_EQ(j["warmAdopted"], false);
    const std::string sid = j["sessionId"];
    EXPECT_TRUE(sid.starts_with("replay-")) << sid;
    // "replay-" has 7 characters, followed by 36, the length of a UUID in text form.
    EXPECT_EQ(sid.size(), 7u + 36u);
    const auto received = j["replayRequestReceivedAt"].get<std::uint64_t>();
    EXPECT_GE(received, before);
    EXPECT_LE(received, j["replayAudioLoadedAt"].get<std::uint64_t>());
    EXPECT_LE(j["replayAudioLoadedAt"].get<std::uint64_t>(), j["wsConnectStartedAt"].get<std::uint64_t>());
    // Fed as fast as the queue takes it: far quicker than the 1.2 s of audio.
    EXPECT_LT(j["elapsedMs"].get<std::uint64_t>(), 1000u);

    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    EXPECT_NE(c->texts()[0].find(R"("codec":"opus")"), std::string::npos);
    // The request names no output mode, so "correction" is the default. The stop has to be the
    // last text, after all audio.
    EXPECT_EQ(c->texts().back(), R"({"output_mode":"correction","type":"stop"})");
    const auto bins = c->binaries();
    // One binary message for each 200 ms frame.
    ASSERT_EQ(bins.size(), 6u);
    std::uint64_t wire = 0;
    for (const auto& msg : bins) {
        wire += msg.size();
        std::size_t off = 0, packets = 0;
        // Each message is a run of packets, each behind a two-byte length with the high byte
        // first. The bytes 0x01 0x2C, for example, announce 300 bytes and move `off` on by 302.
        // The casts keep a byte above 127 from turning negative.
        while (off + 2 <= msg.size()) {
            off += 2 + ((static_cast<std::uint8_t>(msg[off]) << 8) | static_cast<std::uint8_t>(msg[off + 1]));
            ++packets;
        }
        // Ending exactly at the message size shows that no packet is cut short and no bytes are
        // left over; a length that is too large would carry `off` past the end.
        EXPECT_EQ(off, msg.size());
        // Ten packets in a 200 ms frame are 20 ms each.
        EXPECT_EQ(packets, 10u);
    }
    // The counter is for bytes as sent, so it includes the two length bytes of each packet.
    EXPECT_EQ(j["audioWireBytesSent"], wire);
}

TEST_F(ReplayRoutes, PacedPcmReplayDeliversTheFileInOrderAtRealTime) {
    FakeAsrServer server;
    server.set_script(replay_final_script("ok"));
    // 8000 samples at 16 kHz are 500 ms, or 25 chunks of 20 ms. With no wait before the first, 24
    // waits make 480 ms, and the bound of 470 checked below leaves 10 ms of slack.
    const auto path = file("saw.wav", float_wav(test::sawtooth_samples(0, 8000), 16000, 1));
    json body = replay_body(path, server.url());
    body["sessionId"] = "my-replay";
    body["outputMode"] = "raw";
    body["profession"] = "law";
    auto r = post("/debug/replay-asr", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = json::parse(r.body);
    EXPECT_EQ(j["sessionId"], "my-replay");
    EXPECT_EQ(j["uplinkCodec"], "pcm_s16le");
    // 25 chunks of 20 ms, one every 20 ms after the first.
    EXPECT_GE(j["elapsedMs"].get<std::uint64_t>(), 470u);
    EXPECT_EQ(j["audioSamplesGenerated"], 9600);  // two frames and the rest padded to a third

    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    // The profession is in the stop message because this request gives one; the opus replay above
    // gives none and its stop has no such member.
    EXPECT_EQ(c->texts().back(), R"({"output_mode":"raw","profession":"law","type":"stop"})");
    const auto values = pcm_values(c->binary_bytes());
    // The length is checked first, so the loop below covers the padding too: samples 8000 to 9599
    // must be zero. The loop asserts, so a shifted stream reports its first wrong sample and not
    // thousands.
    ASSERT_EQ(values.size(), 9600u);
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(values[i], i < 8000 ? test::sawtooth_value(i) : 0) << "sample " << i;
}

TEST_F(ReplayRoutes, TailSilenceIsCappedAtFiveSeconds) {
    FakeAsrServer server;
    server.set_script(replay_final_script(""));
    // A .pcm file has no header to state its format. The 100 ms expected for 1600 samples below
    // means it is read as 16 kHz mono.
    const auto path = file("short.pcm", test::pcm16_bytes(std::vector<std::int16_t>(1600, 1000)));
    json body = replay_body(path, server.url());
    body["pace"] = "fast";
    body["tailSilenceMs"] = 9000;
    auto r = post("/debug/replay-asr", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = json::parse(r.body);
    // The reply gives the silence actually used, not the 9000 asked for.
    EXPECT_EQ(j["tailSilenceMs"], 5000);
    EXPECT_EQ(j["inputDurationMs"], 100);
    // 0.1 s of audio and 5 s of silence make 25.5 frames: 26 generated, the last padded.
    EXPECT_EQ(j["audioSamplesGenerated"], 26 * 3200);
    // The service did send a final text, an empty one, so the member is an empty string and not
    // null.
    EXPECT_EQ(j["finalText"], "");
    EXPECT_EQ(j["chars"], 0);
}

TEST_F(ReplayRoutes, LanguageIsSentOnlyWhenItIsAKnownCode) {
    FakeAsrServer server;
    Script s;
    // The language is known from the first message alone, so this script closes without sending
    // any result.
    s.actions = {Action::wait_text("stop"), Action::close(1000, "")};
    server.set_script(s);
    const auto path = file("tiny.pcm", test::pcm16_bytes(std::vector<std::int16_t>(320, 0)));
    // The match is case-sensitive, so "EN" is not a known code and falls back to "auto", as null
    // does.
    const std::pair<json, std::string> cases[] = {{"EN", "auto"}, {"yue", "yue"}, {nullptr, "auto"}};
    std::size_t i = 0;
    for (const auto& [language, sent] : cases) {
        json body = replay_body(path, server.url());
        body["pace"] = "fast";
        body["language"] = language;
        auto r = post("/debug/replay-asr", body);
        ASSERT_EQ(r.status, 200) << r.body;
        // One server takes all three replays, and the index moves on with each, so a case looks at
        // its own connection and not at an earlier start message.
        auto c = server.wait_for(i++, [](const FakeConnection& c) { return !c.texts().empty(); });
        ASSERT_TRUE(c);
        EXPECT_EQ(json::parse(c->texts()[0])["lang"], sent) << language;
    }
}

TEST_F(ReplayRoutes, AFailedRecognitionIsReportedInsideTheReply) {
    FakeAsrServer server;
    Script s;
    // The service closes as soon as it sees the start, so the replay has to cope with a connection
    // that ends before its audio is through.
    s.actions = {Action::wait_text("start"), Action::close(4401, "")};
    server.set_script(s);
    const auto path = file("tiny.pcm", test::pcm16_bytes(std::vector<std::int16_t>(3200, 0)));
    json body = replay_body(path, server.url());
    body["pace"] = "fast";
    auto r = post("/debug/replay-asr", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = json::parse(r.body);
    // The close carries no reason, so the error text comes from the code 4401. The status stays
    // 200 because the replay itself ran to an end.
    EXPECT_EQ(j["error"], "session_token_expired: Session token expired or invalid");
    EXPECT_EQ(j["closeCode"], 4401);
    EXPECT_EQ(j["closeReason"], "");
}

TEST_F(ReplayRoutes, AServiceThatNeverAnswersTimesTheReplayOut) {
    FakeAsrServer server;
    Script s;
    s.actions = {Action::wait_end()};  // takes the audio and the stop, never closes
    server.set_script(s);
    const auto path = file("tiny.pcm", test::pcm16_bytes(std::vector<std::int16_t>(3200, 0)));
    json body = replay_body(path, server.url());
    body["pace"] = "fast";
    // The limit is shared by the whole process. It is put back right after the request and before
    // any check, so the later tests run with 60 s whatever happens here.
    diagnostics::set_replay_outcome_limit(400ms);
    auto r = post("/debug/replay-asr", body);
    diagnostics::set_replay_outcome_limit(60s);
    EXPECT_EQ(r.status, 504);
    // The message text does not follow the limit: it says 60s while 400 ms were in force.
    EXPECT_EQ(r.body, "replay timed out after 60s");
    // The session's socket is closed when the replay gives up.
    EXPECT_TRUE(server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); }));
}

// `warmAdopted` says whether the engine used the warm socket: one opened with another token is closed
// and the engine dials afresh, so the reply says false.
TEST_F(ReplayRoutes, WarmAdoptedReportsWhatTheEngineUsed) {
    const auto path = file("short.pcm", test::pcm16_bytes(std::vector<std::int16_t>(3200, 0)));
    struct Case {
        const char* what;
        std::string warm_token;  // empty: no warm-up, an unknown handle id
        bool adopted;
        std::size_t connections;  // the warm socket's and the replay's
    };
    const std::vector<Case> cases = {
        {"same token", "tok", true, 1},
        {"other token", "other", false, 2},
        {"unknown handle", "", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so the connection count starts at zero and index 0 is the
        // warm socket whenever there is one.
        FakeAsrServer server;
        server.set_script(replay_final_script("warm"));
        json id = 99;
        if (!c.warm_token.empty()) {
            // The warm-up dials at once with its own token, and the replay later refers to that
            // socket by the id returned here.
            auto up = post("/warm/up", {{"sessionToken", c.warm_token}, {"wsUrl", server.url()}});
            ASSERT_EQ(up.status, 200) << up.body;
            id = json::parse(up.body)["warmHandleId"];
        }
        json body = replay_body(path, server.url());
        body["pace"] = "fast";
        body["warmHandleId"] = id;
        auto r = post("/debug/replay-asr", body);
        ASSERT_EQ(r.status, 200) << r.body;
        const auto j = json::parse(r.body);
        EXPECT_EQ(j["warmAdopted"], c.adopted);
        EXPECT_EQ(j["finalText"], "warm");
        // With the same token the warm socket carries the replay, which makes one connection. With
        // another token the engine dials again, which makes two. An unknown id leaves only the
        // replay's own.
        EXPECT_EQ(server.connection_count(), c.connections);
        // The recognition ran on the last connection; a warm socket that was not adopted was closed.
        auto last = server.connection(c.connections - 1);
        ASSERT_TRUE(last);
        EXPECT_FALSE(last->binaries().empty());
        // Tells the two connections apart in the second case: the warm one was opened with
        // "other", the replay's with "tok".
        EXPECT_EQ(last->header("Authorization"), "Bearer tok");
        if (c.connections == 2) {
            auto warm = server.wait_for(0, [](const FakeConnection& f) { return !f.ended.empty(); });
            ASSERT_TRUE(warm);
            // The socket that was not adopted must not have received any of the audio.
            EXPECT_TRUE(warm->binaries().empty());
        }
    }
}

TEST_F(ReplayRoutes, RequestsThatCannotReplayAreRefused) {
    const auto path = file("tiny.pcm", test::pcm16_bytes(std::vector<std::int16_t>(320, 0)));
    struct Case {
        std::string what;
        json body;
        int status;
        std::string text;
    };
    // Sets one member on a valid body. Passing the result of an earlier call as `base` stacks a
    // second change on it; a null base, the default, starts from the plain replay body.
    auto with = [&](const char* member, json value, json base = nullptr) {
        json b = base.is_null() ? replay_body(path, "ws://127.0.0.1:9/v1/asr") : std::move(base);
        b[member] = std::move(value);
        return b;
    };
    auto with_file = [&](std::string file_path) {
        json b = replay_body(file_path, "ws://127.0.0.1:9/v1/asr");
        b["pace"] = "fast";
        return b;
    };
    // Each answer comes from checking the body or the file, and no service is started in this
    // test. A frame of 1 ms at 100 Hz is 0.1 of a sample, hence "no whole sample". The two huge
    // numbers still fit 32 unsigned bits, so they are refused by the range checks with 400 and not
    // as malformed with 422.
    const Case cases[] = {
        {"unsupported file", with_file(dir_.path() + "/a.mp3"), 400,
         "decode error: Unsupported audio format '.mp3'. Use .ogg, .wav, or .pcm"},
        {"missing file", with_file(dir_.path() + "/gone.wav"), 400,
         "decode error: Failed to open WAV " + dir_.path() + "/gone.wav: No such file or directory"},
        {"frameMs 0", with("frameMs", 0), 400, "frameMs must be greater than 0"},
        {"targetSampleRate 0", with("targetSampleRate", 0), 400, "targetSampleRate must be greater than 0"},
        {"targetChannels 0", with("targetChannels", 0), 400, "targetChannels must be greater than 0"},
        // The same check as session start and attach, under this body's names.
        {"no whole sample", with("frameMs", 1, with("targetSampleRate", 100)), 400,
         "frameMs 1 at targetSampleRate 100 holds no whole sample"},
        {"frameMs 4000000000", with("frameMs", 4000000000u), 400, "frameMs must be at most 10000"},
        {"targetSampleRate near 2^32", with("targetSampleRate", 4294967295u), 400,
         "targetSampleRate must be at most 384000"},
        {"targetChannels 9", with("targetChannels", 9), 400, "targetChannels must be at most 8"},
    };
    for (const auto& c : cases) {
        auto r = post("/debug/replay-asr", c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.text) << c.what;
    }
    // The first missing required member is named, in declaration order.
    auto r = post("/debug/replay-asr", {{"filePath", path}, {"wsUrl", "ws://127.0.0.1:9/v1/asr"}});
    EXPECT_EQ(r.status, 422);
    // The target format and frameMs are absent as well, yet only the token is looked for, as the
    // first of the missing ones.
    EXPECT_NE(r.body.find("missing field `sessionToken`"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace kiv::diagnostics
