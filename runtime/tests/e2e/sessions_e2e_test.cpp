// Dictation sessions through the built kiv-runtime on a simulated desktop driven over its control socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "codec/ogg_opus_reader.hpp"
#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"
#include "harness/sim_socket.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToken = "e2e-token";
constexpr const char* kMic = "BuiltInMicrophoneDevice";

class SessionsBinary : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessOptions o;
        o.env["HOME"] = home_.path();
        o.env["KIV_RUNTIME_TOKEN"] = kToken;
        o.env["KIV_PARENT_WATCH"] = std::nullopt;
        o.env["KIV_SIM_CONTROL"] = home_.path() + "/sim.sock";
        proc_ = std::make_unique<RuntimeProcess>(o);
        auto port = proc_->wait_ready();
        ASSERT_TRUE(port) << proc_->stderr_text();
        http_ = std::make_unique<HttpClient>(*port);
        sim_ = std::make_unique<SimSocket>(home_.path() + "/sim.sock");
    }

    HttpResponse post(const std::string& path, const std::string& body = {}) {
        Headers h{{"Authorization", std::string("Bearer ") + kToken}};
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return http_->request("POST", path, h, body);
    }
    HttpResponse get(const std::string& path) {
        return http_->request("GET", path, {{"Authorization", std::string("Bearer ") + kToken}});
    }

    std::string start(const std::string& device = "default") {
        auto r = post("/sessions/start", nlohmann::json{{"mode", "dictation"}, {"audioDeviceId", device}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return nlohmann::json::parse(r.body, nullptr, false).value("sessionId", "");
    }

    // Event lines naming `event` (for `sid` when given), after reading what arrives within `wait`.
    std::size_t events(const std::string& event, const std::string& sid, std::chrono::milliseconds wait = 300ms) {
        while (proc_->next_stdout_line(wait)) {
        }
        std::size_t n = 0;
        for (const auto& l : proc_->stdout_lines()) {
            auto j = nlohmann::json::parse(l, nullptr, false);
            if (j.is_object() && j.value("event", "") == event && (sid.empty() || j.value("sid", "") == sid)) ++n;
        }
        return n;
    }

    fs::path recordings() const { return fs::path(home_.path()) / "Library/Application Support/kiv/recordings"; }

    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (!fs::exists(recordings())) return out;
        for (const auto& e : fs::directory_iterator(recordings())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir home_;
    std::unique_ptr<RuntimeProcess> proc_;
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<SimSocket> sim_;
};

TEST_F(SessionsBinary, DevicesStartLevelsStopPublishesTheToneAsOggOpus) {
    auto devices = get("/devices");
    EXPECT_EQ(devices.status, 200);
    auto list = nlohmann::json::parse(devices.body);
    ASSERT_TRUE(list.is_array());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["id"], std::string("uid:") + kMic);
    EXPECT_EQ(list[0]["isDefault"], true);

    sim_->call({{"op", "set_audio_source"}, {"uid", kMic}, {"kind", "tone"}, {"frequency", 440}, {"amplitude", 0.5}});
    auto t0 = std::chrono::steady_clock::now();
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    bool lit = false;
    for (int i = 0; i < 50 && !lit; ++i) {
        std::this_thread::sleep_for(20ms);
        auto levels = nlohmann::json::parse(get("/sessions/" + id + "/levels").body);
        lit = levels["peak"].get<double>() > 0.0 && levels["levels"][15].get<double>() > 0.0;
    }
    EXPECT_TRUE(lit);
    std::this_thread::sleep_for(1s);

    auto stopped = post("/sessions/" + id + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    auto r = nlohmann::json::parse(stopped.body);
    EXPECT_EQ(r["engine"], "none");
    EXPECT_EQ(r["audioActivityDetected"], true);
    EXPECT_EQ(events("capture-stopped", id), 1u);
    ASSERT_EQ(files(), std::vector<std::string>{id + ".ogg"});

    std::ifstream in(recordings() / (id + ".ogg"), std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto ogg = read_ogg_opus(bytes);
    ASSERT_TRUE(ogg.sync_ok);
    EXPECT_EQ(ogg.input_rate, 48000u);
    bool ok = false;
    auto pcm = decode_ogg_opus(ogg, 48000, ok);
    ASSERT_TRUE(ok);
    // A bit more than the second that was captured before the stop.
    EXPECT_GT(pcm.size(), 48000u);
    EXPECT_LT(pcm.size(), 48000u * 3);
    // The decoded audio is the tone: its RMS in the middle is close to 0.5 / sqrt(2).
    double e = 0;
    std::size_t from = pcm.size() / 4, to = pcm.size() * 3 / 4;
    for (std::size_t i = from; i < to; ++i) e += pcm[i] * pcm[i];
    EXPECT_NEAR(std::sqrt(e / static_cast<double>(to - from)), 0.5 / std::sqrt(2.0), 0.05);
}

TEST_F(SessionsBinary, CancelLeavesNoFilesAndUnknownIdsAnswerAsDocumented) {
    const std::string id = start();
    std::this_thread::sleep_for(200ms);
    auto c = post("/sessions/" + id + "/cancel");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.body, R"({"ok":true})");
    EXPECT_EQ(events("capture-stopped", id), 1u);
    for (int i = 0; i < 100 && !files().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(files().empty());

    auto stop = post("/sessions/" + id + "/stop");
    EXPECT_EQ(stop.status, 404);
    EXPECT_EQ(stop.body, "Unknown session " + id);
    EXPECT_EQ(post("/sessions/nope/release-capture").body, R"({"captureStopped":false,"ok":true,"released":false})");
    EXPECT_EQ(get("/sessions/nope/levels").body, R"({"levels":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"peak":0.0})");
}

TEST_F(SessionsBinary, FailedStartsAnswerTheirTexts) {
    auto phone = post("/sessions/start", R"({"mode":"m","audioDeviceId":"phone:"})");
    EXPECT_EQ(phone.status, 409);
    EXPECT_EQ(phone.body, "phone_unavailable");

    auto missing = post("/sessions/start", R"({"mode":"m"})");
    EXPECT_EQ(missing.status, 422);

    sim_->call({{"op", "set_input_device"}, {"uid", kMic}, {"dead", true}});
    auto dead = post("/sessions/start", R"({"mode":"m","audioDeviceId":"default"})");
    EXPECT_EQ(dead.status, 503);
    EXPECT_EQ(dead.body, "Microphone is not delivering audio; reconnect it or choose another input");
    EXPECT_EQ(events("capture-stopped", ""), 0u);
}

TEST_F(SessionsBinary, StopWithAnotherContentTypeIsRefusedAndTheSessionKeepsRunning) {
    const std::string id = start();
    auto r = http_->request("POST", "/sessions/" + id + "/stop",
                            {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "text/plain"}}, "x");
    EXPECT_EQ(r.status, 415);
    auto ok = post("/sessions/" + id + "/stop", R"({"language":"de","appContext":{"identifier":"a"}})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto j = nlohmann::json::parse(ok.body);
    EXPECT_EQ(j["language"], "de");
    EXPECT_EQ(j["appContext"], (nlohmann::json{{"identifier", "a"}, {"name", ""}, {"platform", ""}}));
}

}  // namespace
}  // namespace kiv::test
