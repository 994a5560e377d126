// No recording is lost, over the built binary: requests whose client leaves still commit their effect,
// a shutdown during a dictation publishes it, a crash leaves temporaries that the next start recovers,
// and a full disk keeps what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opus/opusfile.h>

#include "fakes/fake_asr_server.hpp"
#include "harness/eventually.hpp"
#include "harness/http_client.hpp"
#include "harness/ogg_seconds.hpp"
#include "harness/runtime_process.hpp"
#include "harness/sim_socket.hpp"
#include "support/text.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "e2e-token";
constexpr const char* kMic = "BuiltInMicrophoneDevice";


// Whether the runtime sent the service a close frame (a proper close, not a dropped socket).
std::optional<FakeFrame> client_close(const FakeConnection& c) {
    for (const auto& f : c.frames)
        if (f.kind == FakeFrame::Kind::Close) return f;
    return std::nullopt;
}

// One data directory and the runtimes started on it, one at a time, with the recognition service beside.
class Runtime {
public:
    explicit Runtime(bool parent_watch = false) { launch(parent_watch); }

    void launch(bool parent_watch = false) {
        http_.reset();
        sim_.reset();
        ProcessOptions o = runtime_options(home_, kToken);
        o.env["SSL_CERT_FILE"] = server_.pki()->ca_file.string();
        if (parent_watch) o.env["KIV_PARENT_WATCH"] = "1";
        proc_ = std::make_unique<RuntimeProcess>(o);
        auto port = proc_->wait_ready();
        if (!port) throw std::runtime_error("kiv-runtime did not start: " + proc_->stderr_text());
        http_ = std::make_unique<HttpClient>(*port);
        sim_ = std::make_unique<SimSocket>(home_.path() + "/sim.sock");
    }

    Headers auth(bool json_body) const {
        Headers h{{"Authorization", std::string("Bearer ") + kToken}};
        if (json_body) h.emplace_back("Content-Type", "application/json");
        return h;
    }
    HttpResponse post(const std::string& path, const std::string& body = {}) {
        return http_->request("POST", path, auth(!body.empty()), body);
    }

    std::string start(bool recognition) {
        json body{{"mode", "dictation"}, {"audioDeviceId", "default"}};
        if (recognition) body["onlineAsr"] = {{"sessionToken", "tok"}, {"wsUrl", server_.url()}};
        auto r = post("/sessions/start", body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false).value("sessionId", "");
    }

    bool service_saw(std::size_t connection, const std::string& type) {
        return server_
            .wait_for(connection,
                      [&](const FakeConnection& c) {
                          for (const auto& t : c.texts())
                              if (json::parse(t, nullptr, false).value("type", "") == type) return true;
                          return false;
                      })
            .has_value();
    }

    std::size_t events(const std::string& event, const std::string& sid) { return count_events(*proc_, event, sid, 200ms); }

    fs::path recordings() const { return fs::path(home_.path()) / "Library/Application Support/kiv/recordings"; }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(recordings(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            out.push_back(it->path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    bool files_become(const std::vector<std::string>& want, std::chrono::milliseconds within = 5s) {
        return eventually(within, [&] { return files() == want; });
    }

    TempDir home_;
    FakeAsrServer server_{true};
    std::unique_ptr<RuntimeProcess> proc_;
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<SimSocket> sim_;
};

std::vector<std::string> names(std::initializer_list<std::string> l) {
    std::vector<std::string> v(l);
    std::sort(v.begin(), v.end());
    return v;
}

TEST(AbandonedRequests, AStopWhoseClientLeavesCompletesAsIfAnswered) {
    Runtime rt;
    Script slow;
    slow.actions = {Action::wait_text("start"),
                    Action::send(R"({"type":"ready"})"),
                    Action::wait_text("stop"),
                    Action::sleep(2000),
                    Action::send(R"({"type":"final","text":"kept text"})"),
                    Action::send(R"({"type":"asr_done"})"),
                    Action::close(1000, "done")};
    rt.server_.set_script(slow);
    const std::string id = rt.start(true);
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(1200ms);

    {
        HttpClient stopper(rt.proc_->port());
        stopper.send("POST", "/sessions/" + id + "/stop", rt.auth(false));
        ASSERT_TRUE(rt.service_saw(0, "stop"));
        std::this_thread::sleep_for(1s);
        stopper.close();  // the shell gave up on the answer
    }

    EXPECT_TRUE(rt.proc_->wait_stderr("[kiv-runtime][stop] " + id + " complete: ", 5s)) << rt.proc_->stderr_text();
    EXPECT_TRUE(rt.files_become({id + ".ogg"})) << testing::PrintToString(rt.files());
    EXPECT_GT(ogg_seconds(rt.recordings() / (id + ".ogg")), 1.0);
    // The runtime stayed for the transcript and the service's close (a dropped socket ends otherwise).
    auto c = rt.server_.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ended, "server_close");
    EXPECT_EQ(rt.events("asr-final", id), 1u);
    EXPECT_EQ(rt.events("ws-close", id), 1u);
}

TEST(AbandonedRequests, ACancelWhoseClientLeavesStillWindsTheSessionDown) {
    Runtime rt;
    Script open;
    open.actions = {Action::wait_text("start"), Action::send(R"({"type":"ready"})"), Action::wait_end()};
    rt.server_.set_script(open);
    const std::string id = rt.start(true);
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(300ms);

    // The microphone stops delivering, so an early release spends its 400 ms waiting for the last audio;
    // the cancel waits for that release, and its client leaves meanwhile.
    rt.sim_->call({{"op", "set_input_device"}, {"uid", kMic}, {"dead", true}});
    HttpClient releaser(rt.proc_->port());
    releaser.send("POST", "/sessions/" + id + "/release-capture", rt.auth(false));
    std::this_thread::sleep_for(100ms);
    {
        HttpClient canceller(rt.proc_->port());
        canceller.send("POST", "/sessions/" + id + "/cancel", rt.auth(false));
        std::this_thread::sleep_for(100ms);
        canceller.close();
    }
    EXPECT_EQ(releaser.read_response().status, 200);

    EXPECT_TRUE(rt.proc_->wait_stderr("[kiv-runtime][cancel] " + id + " ws closed code=", 5s))
        << rt.proc_->stderr_text();
    auto c = rt.server_.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    auto close = client_close(*c);
    ASSERT_TRUE(close) << "socket dropped without a close frame: " << c->ended;
    EXPECT_EQ(close->code, 1000);
    EXPECT_EQ(close->data, "client_cancel");
    EXPECT_TRUE(rt.files_become({}));
    EXPECT_EQ(rt.events("capture-stopped", id), 2u);  // the release's and the cancel's
    EXPECT_EQ(rt.post("/sessions/" + id + "/stop").status, 404);
}

TEST(AbandonedRequests, AnInsertWhoseClientLeavesGivesTheRichClipboardBackByteForByte) {
    Runtime rt;
    // The user's clipboard: rich text with every byte value beside its plain text.
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    rt.sim_->call({{"op", "set_pasteboard_items"},
                   {"items", json::array({{{"entries", json::array({{{"type", "public.utf8-plain-text"}, {"text", "user clip"}},
                                                                   {{"type", "public.rtf"}, {"base64", base64_encode(bytes)}}})}}})}});
    const json before = rt.sim_->call({{"op", "get_pasteboard_items"}})["items"];
    // The editor reads a paste late, so the insertion is still in its paste when the client leaves.
    rt.sim_->call({{"op", "set_app_behaviour"}, {"bundleId", "com.apple.TextEdit"}, {"paste", "late"}, {"pasteDelayMs", 400}});
    {
        HttpClient inserter(rt.proc_->port());
        json body{{"text", "first line\nsecond line"}, {"focusSnapshot", "com.apple.TextEdit:1"}, {"sessionId", "s-1"}};
        inserter.send("POST", "/insert", rt.auth(true), body.dump());
        std::this_thread::sleep_for(150ms);
        inserter.close();
    }
    EXPECT_TRUE(eventually(3s, [&] {
        return rt.sim_->call({{"op", "app_text"}, {"bundleId", "com.apple.TextEdit"}})["text"] == "first line\nsecond line";
    }));
    EXPECT_TRUE(eventually(3s, [&] { return rt.sim_->call({{"op", "get_pasteboard_items"}})["items"] == before; }))
        << rt.sim_->call({{"op", "get_pasteboard_items"}}).dump();
    EXPECT_TRUE(rt.proc_->wait_stderr("[kiv-runtime][insert] s-1", 2s)) << rt.proc_->stderr_text();
}

TEST(ShutdownKeepsRecordings, StdinEndPublishesEveryLiveRecordingAndClosesItsRecognition) {
    Runtime rt(/*parent_watch=*/true);
    Script open;
    open.actions = {Action::wait_text("start"), Action::send(R"({"type":"ready"})"), Action::wait_end()};
    rt.server_.set_script(open);
    const std::string plain = rt.start(false);
    rt.sim_->call({{"op", "add_input_device"}, {"uid", "USB-Mic-1"}, {"name", "USB Microphone"}});
    const std::string with_asr = [&] {
        json body{{"mode", "dictation"},
                  {"audioDeviceId", "input-1"},  // a stream of its own, beside the prepared default input
                  {"onlineAsr", {{"sessionToken", "tok"}, {"wsUrl", rt.server_.url()}}}};
        auto r = rt.post("/sessions/start", body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false).value("sessionId", "");
    }();
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(with_asr.empty());
    std::this_thread::sleep_for(2s);

    const auto closed_at = Clock::now();
    rt.proc_->close_stdin();
    auto status = rt.proc_->wait_exit(5s);
    const auto took = Clock::now() - closed_at;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, 2500ms);
    const std::string err = rt.proc_->stderr_text();
    EXPECT_EQ(err.find("force exit"), std::string::npos) << err;
    for (const auto& id : {plain, with_asr}) {
        EXPECT_NE(err.find("[kiv-runtime] graceful shutdown: recording " + id + " kept as "), std::string::npos) << err;
        EXPECT_GT(ogg_seconds(rt.recordings() / (id + ".ogg")), 1.5) << id;
    }
    EXPECT_EQ(rt.files(), names({plain + ".ogg", with_asr + ".ogg"}));
    auto c = rt.server_.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    auto close = client_close(*c);
    ASSERT_TRUE(close) << "socket dropped without a close frame: " << c->ended;
    EXPECT_EQ(close->code, 1000);
}

TEST(CrashLeftovers, AreRecoveredAtTheNextStart) {
    struct Case {
        int signal;
        int status;
    };
    for (const Case c : {Case{SIGKILL, 128 + SIGKILL}, Case{SIGTERM, 128 + SIGTERM}}) {
        SCOPED_TRACE(c.signal);
        Runtime rt;
        const std::string id = rt.start(false);
        ASSERT_FALSE(id.empty());
        std::this_thread::sleep_for(1500ms);
        ::kill(rt.proc_->pid(), c.signal);
        auto status = rt.proc_->wait_exit(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.status);  // no handler: the signal's default action
        EXPECT_EQ(rt.files(), names({id + ".ogg.tmp", id + ".pcm16.format.tmp", id + ".pcm16.tmp"}));
        const auto raw_bytes = fs::file_size(rt.recordings() / (id + ".pcm16.tmp"));
        EXPECT_GT(raw_bytes, 100000u);
        // Beside it: an Ogg temporary without raw audio, an empty leftover, one of unknown format.
        std::ofstream(rt.recordings() / "lone.ogg.tmp") << "OggS";
        std::ofstream(rt.recordings() / "empty.pcm16.tmp");
        std::ofstream(rt.recordings() / "empty.pcm16.format.tmp") << "pcm16le 48000 1\n";
        std::ofstream(rt.recordings() / "nofmt.pcm16.tmp") << "abcd";

        rt.launch();
        EXPECT_TRUE(rt.files_become({id + ".ogg"})) << testing::PrintToString(rt.files());
        // Every sample the raw copy held (48 kHz mono, 2 bytes each).
        EXPECT_NEAR(ogg_seconds(rt.recordings() / (id + ".ogg")), static_cast<double>(raw_bytes) / 96000.0, 0.001);
        EXPECT_TRUE(rt.proc_->wait_stderr("[kiv-runtime] recovered recording " + id + ": ", 2s)) << rt.proc_->stderr_text();
        EXPECT_TRUE(rt.proc_->wait_stderr("[kiv-runtime] removed leftover recording empty: it holds no audio", 1s));
        EXPECT_TRUE(rt.proc_->wait_stderr("[kiv-runtime] removed leftover recording nofmt: its audio format is unknown", 1s));
        EXPECT_TRUE(rt.proc_->wait_stderr("[kiv-runtime] removed leftover " + (rt.recordings() / "lone.ogg.tmp").string() +
                                              ": no raw audio beside it",
                                          1s));
    }
}

TEST(CrashLeftovers, ARecordingsDirectoryThatCannotBeReadLogsOneLineAndTheRuntimeServes) {
    TempDir home;
    const fs::path recordings = fs::path(home.path()) / "Library/Application Support/kiv/recordings";
    fs::create_directories(recordings.parent_path());
    std::ofstream(recordings) << "not a directory";
    RuntimeProcess proc(runtime_options(home, kToken));
    auto port = proc.wait_ready();
    ASSERT_TRUE(port) << proc.stderr_text();
    HttpClient http(*port);
    EXPECT_EQ(http.request("GET", "/health").status, 200);
    const std::string err = proc.stderr_text();
    const std::string line = "[kiv-runtime] recordings directory " + recordings.string() + " cannot be read: ";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line));
}

// The recordings directory on a file system that is nearly full: a small tmpfs when this process may
// mount one, else a file-size limit that the runtime inherits.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=200k") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// Starts the runtime with a file-size limit (and SIGXFSZ ignored) that it inherits.
void launch_with_file_size_limit(Runtime& rt, rlim_t limit) {
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &small);
    try {
        rt.launch();
    } catch (...) {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        throw;
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
}

TEST(FullDisk, KeepsWhatWasWritten) {
    Runtime rt;
    rt.proc_.reset();
    SmallDisk disk(rt.recordings());
    if (disk.mounted())
        rt.launch();
    else
        launch_with_file_size_limit(rt, 200 * 1024);
    const std::string id = rt.start(false);
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(3500ms);  // 48 kHz mono raw audio fills 200 KiB in about two seconds
    auto stopped = rt.post("/sessions/" + id + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;  // the transcript does not depend on the archive
    const std::string err = rt.proc_->stderr_text();
    if (disk.mounted()) {
        // Raw audio fills the disk after about two seconds and the live file cannot write its last page:
        // the Ogg file is encoded again from the raw copy and published with what reached the disk.
        const std::string marker = " published with the ";
        const auto at = err.find(marker);
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_NE(err.find("s of audio written before the disk failed: archive writer failed: No space left on device", at),
                  std::string::npos)
            << err;
        const double kept = std::stod(err.substr(at + marker.size()));
        EXPECT_GT(kept, 1.5);
        EXPECT_EQ(rt.files(), std::vector<std::string>{id + ".ogg"});
        EXPECT_NEAR(ogg_seconds(rt.recordings() / (id + ".ogg")), kept, 0.001);
    } else {
        // Only the raw copy outgrows the limit: the live file holds the whole recording.
        EXPECT_NE(err.find("published whole from the live encoding; its raw copy had failed: archive writer failed: File too large"),
                  std::string::npos)
            << err;
        EXPECT_EQ(rt.files(), std::vector<std::string>{id + ".ogg"});
        EXPECT_GT(ogg_seconds(rt.recordings() / (id + ".ogg")), 3.0);
    }
}

// Figures for a 60 s recording (run on demand with --gtest_also_run_disabled_tests): the time from the
// end of standard input to the exit, and the time a leftover of that length takes to be recovered.
TEST(RecordingsMeasure, DISABLED_SixtySecondRecordingAtShutdownAndAfterACrash) {
    {
        Runtime rt(/*parent_watch=*/true);
        const std::string id = rt.start(false);
        std::this_thread::sleep_for(60s);
        const auto closed_at = Clock::now();
        rt.proc_->close_stdin();
        auto status = rt.proc_->wait_exit(5s);
        const auto took = std::chrono::duration<double, std::milli>(Clock::now() - closed_at).count();
        ASSERT_TRUE(status);
        EXPECT_EQ(rt.files(), std::vector<std::string>{id + ".ogg"});
        std::printf("stdin end to exit with a 60 s recording: %.1f ms (published %.2f s)\n", took,
                    ogg_seconds(rt.recordings() / (id + ".ogg")));
    }
    {
        Runtime rt;
        const std::string id = rt.start(false);
        std::this_thread::sleep_for(60s);
        ::kill(rt.proc_->pid(), SIGKILL);
        rt.proc_->wait_exit(5s);
        const auto launched = Clock::now();
        rt.launch();
        const auto ready = std::chrono::duration<double, std::milli>(Clock::now() - launched).count();
        ASSERT_TRUE(rt.files_become({id + ".ogg"}, 30s));
        const auto recovered = std::chrono::duration<double, std::milli>(Clock::now() - launched).count();
        ASSERT_TRUE(rt.proc_->wait_stderr("recovered recording " + id, 1s));
        const std::string err = rt.proc_->stderr_text();
        const auto at = err.find("recovered recording " + id);
        std::printf("start to ready with a 60 s leftover: %.1f ms; start to published: %.1f ms (%.2f s of audio)\n%s\n",
                    ready, recovered, ogg_seconds(rt.recordings() / (id + ".ogg")),
                    err.substr(at, err.find('\n', at) - at).c_str());
    }
}

}  // namespace
}  // namespace kiv::test
