// Late attachment of recognition to a running dictation session, through the real start-up and HTTP
// server, with a sawtooth microphone of the simulated desktop and the fake recognition service.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/fake_asr_server.hpp"
#include "online_asr/asr_test_util.hpp"
#include "harness/app_fixture.hpp"
#include "harness/http_client.hpp"
#include "platform/sim/world.hpp"

namespace kiv::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using online_asr::testing::pcm_values;
using test::Action;
using test::FakeAsrServer;
using test::FakeConnection;
using test::Script;
namespace sim = platform::sim;

constexpr double kSpeed = 4.0;  // simulated audio time runs four times as fast as the wall clock
constexpr std::uint32_t kRate = 16000;


class AttachRoute : public ::testing::Test {
protected:
    void SetUp() override {
        sim::world().reset();
        // A 16 kHz mono microphone: its audio reaches the service without resampling.
        sim::NewInputDevice mic;
        mic.uid = "SawMic";
        mic.name = "Sawtooth Microphone";
        mic.sample_rate = kRate;
        ASSERT_TRUE(sim::world().audio().add_input_device(mic));
        ASSERT_TRUE(sim::world().audio().set_source("SawMic", {sim::AudioSource::Kind::Sawtooth}));
        app_ = std::make_unique<test::AppFixture>();
        client_ = std::make_unique<test::HttpClient>(app_->port(), "127.0.0.1", 60s);
    }
    void TearDown() override {
        client_.reset();
        app_.reset();
        sim::world().reset();
    }

    test::HttpResponse post(const std::string& path, const json& body, test::HttpClient* via = nullptr) {
        return (via ? via : client_.get())
            ->request("POST", path,
                      {{"Authorization", std::string("Bearer ") + test::kTestToken}, {"Content-Type", "application/json"}},
                      body.dump());
    }
    std::string start_session(const json& extra = json::object()) {
        json body = {{"mode", "dictation"}, {"audioDeviceId", "uid:SawMic"}};
        body.update(extra);
        auto r = post("/sessions/start", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).value("sessionId", "");
    }
    static json asr(const FakeAsrServer& server) { return {{"sessionToken", "tok"}, {"wsUrl", server.url()}}; }

    std::unique_ptr<test::AppFixture> app_;
    std::unique_ptr<test::HttpClient> client_;
};

Script attach_final_script() {
    Script s;
    s.actions = {Action::wait_text("stop"), Action::send(R"({"type":"final","text":"attached"})"),
                 Action::close(1000, "")};
    return s;
}

TEST_F(AttachRoute, AttachAfterTenSecondsDeliversTheLastEightSecondsThenLiveAudioInOrder) {
    FakeAsrServer server;
    server.set_script(attach_final_script());
    ASSERT_TRUE(sim::world().audio().set_speed(kSpeed));
    const std::string id = start_session();
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(10'000 / kSpeed)));  // 10 s of audio

    const auto attach_start = std::chrono::steady_clock::now();
    auto r = post("/sessions/" + id + "/online-asr/start", asr(server));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true,"warmAdopted":false,"warmServerReady":false})");
    std::this_thread::sleep_for(250ms);  // about 1 s of live audio
    auto stop = post("/sessions/" + id + "/stop", json::object());
    const auto live_wall = std::chrono::steady_clock::now() - attach_start;
    ASSERT_EQ(stop.status, 200) << stop.body;
    EXPECT_EQ(json::parse(stop.body)["finalText"], "attached");

    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    auto values = pcm_values(c->binary_bytes());
    // The last frame is padded with zeros; a zero of the sawtooth itself follows 32767.
    while (values.size() > 1 && values.back() == 0 && values[values.size() - 2] != 32767) values.pop_back();

    // Every sample follows its predecessor: the held audio, then the live audio, nothing lost between.
    for (std::size_t i = 1; i < values.size(); ++i)
        ASSERT_EQ(values[i], static_cast<std::int16_t>((values[i - 1] + 1) % 32768)) << "sample " << i;
    // About the last 8 s came first: more than the live audio alone, and not the whole 10 s.
    const double live_s = std::chrono::duration<double>(live_wall).count() * kSpeed;
    EXPECT_GE(values.size(), 8u * kRate - 1024) << "live " << live_s << " s";
    EXPECT_LE(values.size(), static_cast<std::size_t>((8.0 + live_s) * kRate) + 3200) << "live " << live_s << " s";
    // The held 8 s arrived at once, far faster than the capture made them.
    std::size_t count = 0;
    std::chrono::steady_clock::time_point eight_seconds_in;
    for (const auto& f : c->frames) {
        if (f.kind != test::FakeFrame::Kind::Binary) continue;
        count += f.data.size() / 2;
        if (count >= 8u * kRate - 3200) {
            eight_seconds_in = f.at;
            break;
        }
    }
    EXPECT_LT(eight_seconds_in - attach_start, std::chrono::milliseconds(static_cast<int>(4000 / kSpeed)));
}

TEST_F(AttachRoute, RefusalsNameTheSession) {
    FakeAsrServer server;
    Script s;
    s.actions = {Action::wait_text("stop"), Action::close(1000, "")};
    server.set_script(s);
    auto unknown = post("/sessions/nope/online-asr/start", asr(server));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "Unknown session nope");

    const std::string with_asr = start_session({{"onlineAsr", asr(server)}});
    auto twice = post("/sessions/" + with_asr + "/online-asr/start", asr(server));
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(twice.body, "Online ASR already attached for session " + with_asr);

    // Bodies that cannot be run are refused before the session is looked at.
    json zero = asr(server);
    zero["frameMs"] = 0;
    auto bad = post("/sessions/" + with_asr + "/online-asr/start", zero);
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(bad.body, "frameMs must be greater than 0");
    auto missing = post("/sessions/" + with_asr + "/online-asr/start", {{"wsUrl", server.url()}});
    EXPECT_EQ(missing.status, 422);
    EXPECT_NE(missing.body.find("missing field `sessionToken`"), std::string::npos) << missing.body;
    // Only the session started with recognition connected (its connection may still be on its way).
    ASSERT_TRUE(server.connection(0));
    EXPECT_EQ(server.connection_count(), 1u);
}

// Session start and attach refuse the same uplink formats with the same texts, naming the member: a
// frame without a whole sample, and values that would make the session allocate absurdly. Nothing
// reaches the service.
TEST_F(AttachRoute, UplinkFormatsOutOfBoundsAreRefusedAtStartAndAttach) {
    FakeAsrServer server;
    struct Case {
        const char* what;
        json members;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no whole sample", {{"sampleRate", 100}, {"frameMs", 1}}, "frameMs 1 at sampleRate 100 holds no whole sample"},
        {"frame of 46 days", {{"frameMs", 4000000000u}}, "frameMs must be at most 10000"},
        {"rate near 2^32", {{"sampleRate", 4294967295u}}, "sampleRate must be at most 384000"},
        {"nine channels", {{"channels", 9}}, "channels must be at most 8"},
        {"zero channels", {{"channels", 0}}, "channels must be greater than 0"},
        {"frame over 8 MiB", {{"sampleRate", 384000}, {"channels", 8}, {"frameMs", 10000}},
         "frameMs 10000 at sampleRate 384000 and channels 8 makes frames of 61440000 bytes, more than 8388608"},
    };
    const std::string plain = start_session();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json body = asr(server);
        body.update(c.members);
        auto started = post("/sessions/start", {{"mode", "dictation"}, {"audioDeviceId", "uid:SawMic"}, {"onlineAsr", body}});
        EXPECT_EQ(started.status, 422);
        EXPECT_EQ(started.body, c.text);
        auto attached = post("/sessions/" + plain + "/online-asr/start", body);
        EXPECT_EQ(attached.status, 422);
        EXPECT_EQ(attached.body, c.text);
    }
    EXPECT_EQ(server.connection_count(), 0u);
    // The largest values within the bounds still run.
    json edge = asr(server);
    edge.update({{"sampleRate", 384000}, {"channels", 1}, {"frameMs", 10000}});
    auto ok = post("/sessions/" + plain + "/online-asr/start", edge);
    EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(AttachRoute, OfTwoConcurrentAttachesOneWins) {
    FakeAsrServer server;
    Script s;
    s.actions = {Action::wait_text("stop"), Action::close(1000, "")};
    server.set_script(s);
    const std::string id = start_session();
    test::HttpClient second(app_->port(), "127.0.0.1", 60s);
    auto other = std::async(std::launch::async, [&] { return post("/sessions/" + id + "/online-asr/start", asr(server), &second); });
    auto mine = post("/sessions/" + id + "/online-asr/start", asr(server));
    auto theirs = other.get();
    std::vector<int> statuses = {mine.status, theirs.status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << mine.body << " / " << theirs.body;

    // Only the winner's recognition session is left running: the stop ends exactly one.
    auto stop = post("/sessions/" + id + "/stop", json::object());
    EXPECT_EQ(stop.status, 200) << stop.body;
    std::size_t stopped = 0;
    for (std::size_t i = 0; i < server.connection_count(); ++i) {
        auto c = server.wait_for(i, [](const FakeConnection& c) { return !c.ended.empty(); });
        ASSERT_TRUE(c);
        for (const auto& t : c->texts()) stopped += t.find(R"("type":"stop")") != std::string::npos;
    }
    EXPECT_EQ(stopped, 1u);
}

}  // namespace
}  // namespace kiv::diagnostics
