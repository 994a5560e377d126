// A session always has an owner, over the built binary: a start or attach whose answer nobody reads is
// undone, a file-size limit does not end the process, a stalled disk keeps what was written, a second
// runtime on the same data directory leaves the first one's live recording alone, and recordings in a
// session's own folder, or without the note of their format, are recovered after a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

namespace kiv::test::session_owner_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "e2e-token";


std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The session id in the first stderr line that contains `marker`, written as "<prefix><id> <marker>".
std::string id_before(const std::string& err, const std::string& prefix, const std::string& marker) {
    const auto at = err.find(marker);
    if (at == std::string::npos) return {};
    const auto line = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
    const auto start = err.find(prefix, line);
    if (start == std::string::npos || start > at) return {};
    std::string id = err.substr(start + prefix.size(), at - start - prefix.size());
    while (!id.empty() && id.back() == ' ') id.pop_back();
    return id;
}

// One runtime on a data directory it may share with others, and the recognition service beside it.
class Runtime {
public:
    explicit Runtime(const TempDir& home, FakeAsrServer& server, std::string sim = "sim.sock") : home_(home) {
        ProcessOptions o = runtime_options(home, kToken);
        o.env["SSL_CERT_FILE"] = server.pki()->ca_file.string();
        o.env["KIV_SIM_CONTROL"] = home.path() + "/" + sim;
        proc = std::make_unique<RuntimeProcess>(o);
        auto port = proc->wait_ready();
        if (!port) throw std::runtime_error("kiv-runtime did not start: " + proc->stderr_text());
        http = std::make_unique<HttpClient>(*port);
        this->sim = std::make_unique<SimSocket>(home.path() + "/" + sim);
    }

    static Headers auth(bool json_body) {
        Headers h{{"Authorization", std::string("Bearer ") + kToken}};
        if (json_body) h.emplace_back("Content-Type", "application/json");
        return h;
    }
    HttpResponse post(const std::string& path, const std::string& body = {}) {
        return http->request("POST", path, auth(!body.empty()), body);
    }
    // Sends the request on a connection of its own and closes it right after, without reading the answer.
    void post_and_leave(const std::string& path, const std::string& body) {
        HttpClient c(proc->port());
        c.send("POST", path, auth(true), body);
        std::this_thread::sleep_for(2ms);
        c.close();
    }

    fs::path recordings() const { return fs::path(home_.path()) / "Library/Application Support/kiv/recordings"; }

    std::size_t events(const std::string& event, const std::string& sid) { return count_events(*proc, event, sid, 100ms); }

    const TempDir& home_;
    std::unique_ptr<RuntimeProcess> proc;
    std::unique_ptr<HttpClient> http;
    std::unique_ptr<SimSocket> sim;
};

json start_body(const FakeAsrServer* recognition, const std::string& device = "default") {
    json body{{"mode", "d"}, {"audioDeviceId", device}};
    if (recognition) body["onlineAsr"] = {{"sessionToken", "tok"}, {"wsUrl", recognition->url()}};
    return body;
}

std::string started_id(const HttpResponse& r) { return json::parse(r.body, nullptr, false).value("sessionId", ""); }

Script open_script() {
    Script s;
    s.actions = {Action::wait_text("start"), Action::send(R"({"type":"ready"})"), Action::wait_end()};
    return s;
}

// The runtime sent the service a proper close frame (not a dropped socket) with this code and reason.
::testing::AssertionResult closed_with(FakeAsrServer& server, std::size_t connection, int code, const std::string& why) {
    auto c = server.wait_for(connection, [](const FakeConnection& c) { return !c.ended.empty(); });
    if (!c) return ::testing::AssertionFailure() << "the recognition socket is still open";
    for (const auto& f : c->frames)
        if (f.kind == FakeFrame::Kind::Close) {
            if (f.code == code && f.data == why) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "close " << f.code.value_or(0) << " " << f.data;
        }
    return ::testing::AssertionFailure() << "no close frame: " << c->ended;
}

TEST(UnansweredStart, IsCancelledAndTheMicrophoneIsFreeAgain) {
    for (const bool recognition : {false, true}) {
        SCOPED_TRACE(recognition ? "with recognition" : "without recognition");
        TempDir home;
        FakeAsrServer server(true);
        server.set_script(open_script());
        Runtime rt(home, server);
        rt.post_and_leave("/sessions/start", start_body(recognition ? &server : nullptr).dump());

        const std::string marker = "start answer not delivered (client gone); cancelling the session";
        ASSERT_TRUE(rt.proc->wait_stderr(marker, 5s)) << rt.proc->stderr_text();
        const std::string err = rt.proc->stderr_text();
        const std::string id = id_before(err, "[kiv-runtime][cancel] ", marker);
        ASSERT_EQ(id.size(), 36u) << err;
        EXPECT_EQ(err.find(marker), err.rfind(marker));

        // Its microphone is released (once) and free for the next start, and nothing of it stays on disk.
        EXPECT_TRUE(eventually(2s, [&] { return rt.events("capture-stopped", id) == 1; }));
        auto next = rt.post("/sessions/start", start_body(nullptr).dump());
        ASSERT_EQ(next.status, 200) << next.body;
        const std::string next_id = started_id(next);
        EXPECT_TRUE(eventually(5s, [&] {
            return list_dir(rt.recordings()) ==
                   sorted({next_id + ".ogg.tmp", next_id + ".pcm16.format.tmp", next_id + ".pcm16.tmp"});
        })) << testing::PrintToString(list_dir(rt.recordings()));
        EXPECT_EQ(rt.events("capture-stopped", id), 1u);
        EXPECT_EQ(rt.post("/sessions/" + id + "/stop").status, 404);
        if (recognition) {
            EXPECT_TRUE(closed_with(server, 0, 1000, "client_cancel"));
        }
        EXPECT_EQ(rt.post("/sessions/" + next_id + "/stop").status, 200);
    }
}

TEST(UnansweredAttach, CancelsTheSessionAndClosesItsRecognition) {
    TempDir home;
    FakeAsrServer server(true);
    server.set_script(open_script());
    Runtime rt(home, server);
    auto started = rt.post("/sessions/start", start_body(nullptr).dump());
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = started_id(started);
    std::this_thread::sleep_for(300ms);

    rt.post_and_leave("/sessions/" + id + "/online-asr/start",
                      json{{"sessionToken", "tok"}, {"wsUrl", server.url()}}.dump());
    ASSERT_TRUE(rt.proc->wait_stderr(
        "[kiv-runtime][cancel] " + id + " online ASR attach answer not delivered (client gone); cancelling the session",
        5s))
        << rt.proc->stderr_text();
    EXPECT_TRUE(closed_with(server, 0, 1000, "client_cancel"));
    EXPECT_TRUE(eventually(5s, [&] { return list_dir(rt.recordings()).empty(); }))
        << testing::PrintToString(list_dir(rt.recordings()));
    EXPECT_EQ(rt.post("/sessions/" + id + "/stop").status, 404);
    EXPECT_EQ(rt.post("/sessions/start", start_body(nullptr).dump()).status, 200);
}

TEST(FileSizeLimit, MakesTheWriteFailAndTheRecordingIsKept) {
    std::signal(SIGXFSZ, SIG_DFL);  // what the runtime inherits: the default, which ends a process
    TempDir home;
    FakeAsrServer server(true);
    Runtime rt(home, server);
    const rlimit small{300000, 300000};
    ASSERT_EQ(::prlimit(rt.proc->pid(), RLIMIT_FSIZE, &small, nullptr), 0);
    auto started = rt.post("/sessions/start", start_body(nullptr).dump());
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = started_id(started);
    std::this_thread::sleep_for(4500ms);  // 48 kHz mono raw audio reaches 300000 bytes after 3.1 s

    auto stopped = rt.post("/sessions/" + id + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_FALSE(rt.proc->wait_exit(0ms)) << "the runtime ended";
    const std::string err = rt.proc->stderr_text();
    EXPECT_NE(err.find(" published whole from the live encoding; its raw copy had failed: archive writer failed: File "
                       "too large"),
              std::string::npos)
        << err;
    EXPECT_EQ(list_dir(rt.recordings()), std::vector<std::string>{id + ".ogg"});
    EXPECT_GT(ogg_seconds(rt.recordings() / (id + ".ogg")), 4.4);
}

// The runtime's threads that carry no name of their own: an archive writer has none, so it shows the
// name of the thread that started it (a runtime worker) or the program's.
std::set<pid_t> unnamed_threads(pid_t pid) {
    std::set<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name;
        std::getline(std::ifstream(it->path() / "comm"), name);
        if (name == "kiv-runtime" || name == "kiv-rt-worker")
            out.insert(static_cast<pid_t>(std::stol(it->path().filename().string())));
    }
    return out;
}

// Stops one thread of another process (the others run on) until destroyed: a disk that stalls only the
// archive writer. Needs the right to trace the process (its parent has it).
class StalledThread {
public:
    explicit StalledThread(pid_t tid) : tid_(tid) {
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return;
        int status = 0;
        stopped_ = ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && ::waitpid(tid, &status, __WALL) == tid;
    }
    ~StalledThread() { ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr); }
    bool stopped() const { return stopped_; }

private:
    pid_t tid_;
    bool stopped_ = false;
};

TEST(StalledDisk, AnArchiveQueueOverflowKeepsWhatWasWritten) {
    TempDir home;
    FakeAsrServer server(true);
    Runtime rt(home, server);
    // The runtime starts the rest of its workers after the ready line: wait until they are all there.
    std::set<pid_t> before = unnamed_threads(rt.proc->pid());
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        auto now = unnamed_threads(rt.proc->pid());
        if (now == before) break;
        before = std::move(now);
    }
    auto started = rt.post("/sessions/start", start_body(nullptr).dump());
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = started_id(started);
    std::vector<pid_t> writers;
    for (pid_t t : unnamed_threads(rt.proc->pid()))
        if (!before.count(t)) writers.push_back(t);
    ASSERT_EQ(writers.size(), 1u) << "the session's archive writer is the one new thread without a name";
    std::this_thread::sleep_for(2s);
    {
        // 4 s of stall: the queue of 256 buffers (about 2.5 s of audio) overflows.
        StalledThread stall(writers[0]);
        ASSERT_TRUE(stall.stopped()) << "cannot stop a thread of the runtime: " << std::strerror(errno);
        std::this_thread::sleep_for(4s);
    }
    EXPECT_TRUE(rt.proc->wait_stderr("[kiv-runtime] archive queue full or closed; local archive failed, ASR recording continues", 1s));
    std::this_thread::sleep_for(1s);
    auto stopped = rt.post("/sessions/" + id + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    const std::string err = rt.proc->stderr_text();
    EXPECT_NE(err.find(" of audio written before the archive queue overflowed"), std::string::npos) << err;
    EXPECT_NE(err.find("[kiv-runtime] failed to finalize session archive " + id +
                       ": Recording archive queue overflowed; "),
              std::string::npos)
        << err;
    EXPECT_EQ(list_dir(rt.recordings()), std::vector<std::string>{id + ".ogg"});
    // The 2 s before the stall and what the queue held when it overflowed.
    const double kept = ogg_seconds(rt.recordings() / (id + ".ogg"));
    EXPECT_GT(kept, 4.0);
    EXPECT_LT(kept, 5.5);
}

TEST(SecondRuntime, LeavesTheFirstOnesLiveRecordingAlone) {
    TempDir home;
    FakeAsrServer server(true);
    Runtime a(home, server, "sim-a.sock");
    auto started = a.post("/sessions/start", start_body(nullptr).dump());
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = started_id(started);
    const auto live = sorted({id + ".ogg.tmp", id + ".pcm16.format.tmp", id + ".pcm16.tmp"});
    std::this_thread::sleep_for(3s);

    // An update or a restart overlapping: a second runtime starts on the same data directory, once while
    // the first one's microphone delivers and once while it is paused (its raw copy does not grow).
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "microphone paused" : "microphone delivering");
        if (paused) a.sim->call({{"op", "set_input_device"}, {"uid", "BuiltInMicrophoneDevice"}, {"dead", true}});
        Runtime b(home, server, "sim-b.sock");
        std::this_thread::sleep_for(1500ms);  // recovery runs after the ready line
        EXPECT_EQ(list_dir(a.recordings()), live);
        const std::string err = b.proc->stderr_text();
        EXPECT_EQ(err.find(id), std::string::npos) << err;
        if (paused) a.sim->call({{"op", "set_input_device"}, {"uid", "BuiltInMicrophoneDevice"}, {"dead", false}});
    }
    std::this_thread::sleep_for(500ms);
    auto stopped = a.post("/sessions/" + id + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    const std::string err = a.proc->stderr_text();
    EXPECT_EQ(err.find("failed to finalize session archive"), std::string::npos) << err;
    EXPECT_EQ(list_dir(a.recordings()), std::vector<std::string>{id + ".ogg"});
    EXPECT_GT(ogg_seconds(a.recordings() / (id + ".ogg")), 4.0);
}

TEST(CrashLeftovers, InASessionsOwnFolderAreRecoveredAtTheNextStart) {
    TempDir home, elsewhere;
    FakeAsrServer server(true);
    const fs::path folder = fs::path(elsewhere.path()) / "dictations";
    std::string id;
    {
        Runtime rt(home, server);
        json body = start_body(nullptr);
        body["recordingsDir"] = folder.string();
        auto started = rt.post("/sessions/start", body.dump());
        ASSERT_EQ(started.status, 200) << started.body;
        id = started_id(started);
        std::this_thread::sleep_for(2s);
        ::kill(rt.proc->pid(), SIGKILL);
        ASSERT_TRUE(rt.proc->wait_exit(5s));
        EXPECT_EQ(list_dir(folder), sorted({id + ".ogg.tmp", id + ".pcm16.format.tmp", id + ".pcm16.tmp"}));
    }
    const auto raw_bytes = fs::file_size(folder / (id + ".pcm16.tmp"));
    Runtime next(home, server);
    EXPECT_TRUE(eventually(5s, [&] { return list_dir(folder) == std::vector<std::string>{id + ".ogg"}; }))
        << testing::PrintToString(list_dir(folder));
    EXPECT_TRUE(next.proc->wait_stderr("[kiv-runtime] recovered recording " + id + ": ", 2s)) << next.proc->stderr_text();
    EXPECT_NEAR(ogg_seconds(folder / (id + ".ogg")), static_cast<double>(raw_bytes) / 96000.0, 0.001);
    // A session in the default folder afterwards leaves nothing behind in the other one.
    auto again = next.post("/sessions/start", start_body(nullptr).dump());
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(next.post("/sessions/" + started_id(again) + "/stop").status, 200);
    EXPECT_EQ(list_dir(folder), std::vector<std::string>{id + ".ogg"});
}

TEST(CrashLeftovers, WithoutTheirFormatNoteTakeTheFormatFromTheOggHeader) {
    TempDir home;
    FakeAsrServer server(true);
    std::string id;
    fs::path recordings;
    {
        Runtime rt(home, server);
        recordings = rt.recordings();
        rt.sim->call({{"op", "add_input_device"}, {"uid", "USB-Mic-1"}, {"name", "USB Microphone"},
                      {"sampleRate", 44100}, {"channels", 2}});
        auto started = rt.post("/sessions/start", start_body(nullptr, "input-1").dump());
        ASSERT_EQ(started.status, 200) << started.body;
        id = started_id(started);
        std::this_thread::sleep_for(2s);
        ::kill(rt.proc->pid(), SIGKILL);
        ASSERT_TRUE(rt.proc->wait_exit(5s));
    }
    // As an earlier build left it: no note of the format beside the raw copy.
    ASSERT_TRUE(fs::remove(recordings / (id + ".pcm16.format.tmp")));
    const auto raw_bytes = fs::file_size(recordings / (id + ".pcm16.tmp"));
    ASSERT_GT(raw_bytes, 176400u);
    Runtime next(home, server);
    EXPECT_TRUE(eventually(5s, [&] { return list_dir(recordings) == std::vector<std::string>{id + ".ogg"}; }))
        << testing::PrintToString(list_dir(recordings)) << next.proc->stderr_text();
    EXPECT_TRUE(next.proc->wait_stderr("[kiv-runtime] recovered recording " + id + ": ", 2s)) << next.proc->stderr_text();
    EXPECT_NEAR(ogg_seconds(recordings / (id + ".ogg")), static_cast<double>(raw_bytes) / (44100.0 * 4), 0.01);
}

}  // namespace
}  // namespace kiv::test::session_owner_e2e
