// The built kiv-runtime with its phone-microphone listener on, for binary tests of phones, watches and the
// listener's wire: the process, its control API, the listener's port and fingerprint, event lines, sessions
// on a phone or watch, and the archive of a session.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/ogg_opus_reader.hpp"
#include "fakes/device_auth.hpp"
#include "fakes/watch_client.hpp"
#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"

namespace kiv::test {

namespace phone_e2e {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kToken = "e2e-token";
inline const std::vector<std::uint8_t> kPhoneKey(32, 9);

class PhoneMicBinary : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessOptions o = runtime_options(home_, kToken);
        if (parent_watch_) o.env["KIV_PARENT_WATCH"] = "1";
        if (descriptor_limit_) {
            // prlimit sets both limits and execs the runtime in place (same pid), so raising the soft
            // limit at start cannot go past this one.
            std::vector<std::string> args{"--nofile=" + std::to_string(*descriptor_limit_) + ":" +
                                              std::to_string(*descriptor_limit_),
                                          "--", o.program};
            args.insert(args.end(), o.args.begin(), o.args.end());
            o.program = "/usr/bin/prlimit";
            o.args = std::move(args);
        }
        proc_ = std::make_unique<RuntimeProcess>(o);
        auto port = proc_->wait_ready();
        ASSERT_TRUE(port) << proc_->stderr_text();
        http_ = std::make_unique<HttpClient>(*port, "127.0.0.1", 30s);
        auto report = configure(true);
        ASSERT_EQ(report["listening"], true) << report.dump();
        listener_port_ = report["port"];
        fingerprint_ = report["fingerprint"];
    }

    HttpResponse post(const std::string& path, const std::string& body = {}) {
        Headers h{{"Authorization", std::string("Bearer ") + kToken}};
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return http_->request("POST", path, h, body);
    }

    // The shell's configuration: the listener on, with the phone listed or not, and any other devices.
    json configure(bool with_phone, json devices = json::array()) {
        if (with_phone) devices.push_back({{"deviceId", "phone-1"}, {"kind", "phone"}, {"name", "Phone"},
                                           {"key", device_auth::base64(kPhoneKey)}});
        json body{{"enabled", true}, {"stateDir", home_.path() + "/state"}, {"desktopId", "desk-1"},
                  {"desktopName", "Desk"}, {"devices", devices}};
        auto r = post("/phone-mic/config", body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }

    std::unique_ptr<WatchClient> watch(const std::string& id = "watch-1") {
        return std::make_unique<WatchClient>(listener_port_, fingerprint_, WatchClient::Identity{id, "phone-1", kPhoneKey});
    }

    // The first event line named `event` (matching `pred`) among those read so far and within `wait`.
    std::optional<json> event_line(const std::string& event, std::chrono::milliseconds wait = 3s,
                                   const std::function<bool(const json&)>& pred = {}) {
        auto until = Clock::now() + wait;
        for (;;) {
            for (const auto& l : proc_->stdout_lines()) {
                auto j = json::parse(l, nullptr, false);
                if (j.is_object() && j.value("event", "") == event && (!pred || pred(j))) return j;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            proc_->next_stdout_line(std::min<std::chrono::milliseconds>(left, 200ms));
        }
    }

    // Starts a session on the device in the background (the start waits for the device's answer).
    std::future<HttpResponse> start_session(const std::string& device_id) {
        auto port = proc_->port();
        return std::async(std::launch::async, [port, device_id] {
            HttpClient c(port, "127.0.0.1", 30s);
            return c.request("POST", "/sessions/start",
                             {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                             json{{"mode", "dictation"}, {"audioDeviceId", "phone:" + device_id}}.dump());
        });
    }

    // The device's capture for the session is lost for `reason` ("phone-mic-capture-lost" within `wait`), and
    // the session is cancelled for it: once the cancellation holds the session, its stop finds nothing.
    // Answers when the loss was seen.
    Clock::time_point expect_lost_and_cancelled(const std::string& sid, const std::string& capture_id, const std::string& device_id,
                                   const std::string& reason, std::chrono::milliseconds wait) {
        auto lost = event_line("phone-mic-capture-lost", wait);
        const auto seen = Clock::now();
        EXPECT_TRUE(lost) << "no phone-mic-capture-lost line";
        if (!lost) return seen;
        EXPECT_EQ(*lost, (json{{"event", "phone-mic-capture-lost"}, {"captureId", capture_id}, {"deviceId", device_id},
                               {"reason", reason}, {"sessionId", sid}}));
        EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][phone-mic] cancelling session " + sid + ": phone lost", 3s));
        EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][cancel] " + sid + " request received", 3s));
        auto stop = post("/sessions/" + sid + "/stop");
        EXPECT_EQ(stop.status, 404) << stop.body;
        return seen;
    }

    // The session's archive decoded at 48 kHz; fails the test when it is missing or unreadable.
    std::vector<float> archived_audio(const std::string& sid) {
        std::ifstream in(fs::path(home_.path()) / "Library/Application Support/kiv/recordings" / (sid + ".ogg"),
                         std::ios::binary);
        EXPECT_TRUE(in) << "no archive for " << sid;
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        auto ogg = read_ogg_opus(bytes);
        EXPECT_TRUE(ogg.sync_ok);
        bool ok = false;
        auto pcm = decode_ogg_opus(ogg, 48000, ok);
        EXPECT_TRUE(ok);
        return pcm;
    }
    // RMS of the middle half.
    static double middle_rms(const std::vector<float>& pcm) {
        double e = 0;
        std::size_t from = pcm.size() / 4, to = pcm.size() * 3 / 4;
        for (std::size_t i = from; i < to; ++i) e += pcm[i] * pcm[i];
        return to > from ? std::sqrt(e / static_cast<double>(to - from)) : 0.0;
    }

    bool parent_watch_ = false;  // set before SetUp: closing standard input then shuts the runtime down
    std::optional<unsigned> descriptor_limit_;  // set before SetUp: the runtime's open-file limit (soft and hard)
    TempDir home_;
    std::unique_ptr<RuntimeProcess> proc_;
    std::unique_ptr<HttpClient> http_;
    std::uint16_t listener_port_ = 0;
    std::string fingerprint_;
};

}  // namespace phone_e2e
}  // namespace kiv::test
