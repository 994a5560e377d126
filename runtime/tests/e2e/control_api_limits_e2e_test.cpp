// The control API of the built kiv-runtime under load and abuse: a slow application, a parent that stops
// reading standard output, floods of connections and of large JSON bodies, and the token's traces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fakes/flood_peer.hpp"
#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"
#include "harness/sanitizers.hpp"
#include "harness/sim_socket.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "e2e-limits-token";

Headers auth() { return {{"Authorization", std::string("Bearer ") + kToken}}; }
Headers auth_json() { return {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}}; }

std::chrono::milliseconds elapsed_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// A TCP connection to the port that sends nothing (or what it is told to), for floods.
int open_connection(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Runtime {
public:
    Runtime(const TempDir& home, ProcessOptions o) : process_(std::move(o)) {
        auto port = process_.wait_ready();
        if (!port) throw std::runtime_error("no ready line: " + process_.stderr_text());
        port_ = *port;
        sim_ = std::make_unique<SimSocket>(home.path() + "/sim.sock");
    }
    static ProcessOptions options(const TempDir& home) { return runtime_options(home, kToken); }
    RuntimeProcess& process() { return process_; }
    uint16_t port() const { return port_; }
    json sim(const json& req) { return sim_->call(req); }

private:
    RuntimeProcess process_;
    uint16_t port_ = 0;
    std::unique_ptr<SimSocket> sim_;
};

TEST(ControlApiBinary, HealthAnswersWhileATargetReadWaitsOnASlowApplication) {
    TempDir home;
    Runtime rt(home, Runtime::options(home));
    rt.sim({{"op", "ax_configure_app"}, {"pid", 4242}, {"latencyMs", 1200}});

    std::thread slow([&] {
        HttpClient c(rt.port());
        auto r = c.request("GET", "/targets/active", auth());
        EXPECT_EQ(r.status, 200) << r.body;
    });
    std::this_thread::sleep_for(200ms);  // the target read is under way
    // Several requests, so that at least one would land behind the slow one if requests were serialised.
    for (int i = 0; i < 8; ++i) {
        HttpClient c(rt.port());
        auto t0 = Clock::now();
        auto r = c.request("GET", "/health");
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(elapsed_since(t0), 150ms) << "request " << i;
    }
    slow.join();
}

TEST(ControlApiBinary, ApiKeepsAnsweringWhileStandardOutputIsNotRead) {
    TempDir home;
    Runtime rt(home, Runtime::options(home));
    HttpClient c(rt.port());
    ASSERT_EQ(c.request("POST", "/keyboard-observer/start", auth()).status, 200);
    // About 300 KiB of event lines: far more than a pipe holds. Nobody reads standard output from here on.
    rt.sim({{"op", "type"}, {"text", std::string(6000, 'a')}});

    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        auto start = c.request("POST", "/sessions/start", auth_json(), R"({"mode":"dictation","audioDeviceId":"default"})");
        ASSERT_EQ(start.status, 200) << start.body;
        auto sid = json::parse(start.body)["sessionId"].get<std::string>();
        auto stop = c.request("POST", "/sessions/" + sid + "/stop", auth());
        EXPECT_EQ(stop.status, 200) << stop.body;
        EXPECT_EQ(c.request("GET", "/health").status, 200);
        EXPECT_LT(elapsed_since(t0), 5s);
    }
    // Once the shell reads again, the lines come in order, and what did not fit is counted on stderr.
    std::vector<std::string> typed;
    while (auto line = rt.process().next_stdout_line(1500ms)) {
        auto j = json::parse(*line);
        if (j["event"] == "keyboard-observed") typed.push_back(j["text"]);
    }
    EXPECT_FALSE(typed.empty());
    for (const auto& t : typed) EXPECT_EQ(t, "a");
    if (typed.size() < 6000) {
        EXPECT_TRUE(rt.process().wait_stderr("event lines dropped", 2s)) << rt.process().stderr_text();
    }
}

TEST(ControlApiBinary, TokenIsNotInTheEnvironmentTheSystemShows) {
    TempDir home;
    Runtime rt(home, Runtime::options(home));
    std::ifstream in("/proc/" + std::to_string(rt.process().pid()) + "/environ", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string env = all.str();
    ASSERT_NE(env.find("HOME="), std::string::npos);  // the block was read
    EXPECT_EQ(env.find(kToken), std::string::npos);
    HttpClient c(rt.port());
    EXPECT_EQ(c.request("GET", "/permissions", auth()).status, 200);
}

TEST(ControlApiBinary, IdleConnectionFloodLeavesTheApiAnswering) {
    // This process holds the flood's descriptors: make room for them.
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    if (mine.rlim_max < 2300) GTEST_SKIP() << "hard descriptor limit too low for the flood";
    rlimit raised = mine;
    raised.rlim_cur = std::max<rlim_t>(mine.rlim_cur, 2300);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    TempDir home;
    auto o = Runtime::options(home);
    o.open_files_soft_limit = 1024;
    Runtime rt(home, o);
    std::vector<int> flood;
    for (int i = 0; i < 2000; ++i) {
        int fd = open_connection(rt.port());
        if (fd >= 0) flood.push_back(fd);
    }
    EXPECT_GE(flood.size(), 1900u);
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        // The first request waits behind the flood's connections in the accept queue.
        HttpClient c(rt.port(), "127.0.0.1", 3s * kSlowdown);
        EXPECT_EQ(c.request("GET", "/health").status, 200);
        auto s = c.request("POST", "/sessions/start", auth_json(), R"({"mode":"dictation","audioDeviceId":"default"})");
        ASSERT_EQ(s.status, 200) << s.body;
        auto sid = json::parse(s.body)["sessionId"].get<std::string>();
        EXPECT_EQ(c.request("POST", "/sessions/" + sid + "/cancel", auth()).status, 200);
        EXPECT_LT(elapsed_since(t0), 2s * kSlowdown);
    }
    for (int fd : flood) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &mine);
    EXPECT_EQ(rt.process().stderr_text().find("Too many open files"), std::string::npos) << rt.process().stderr_text();
}

TEST(ControlApiBinary, PartialRequestHeadIsClosedAfterAboutTenSeconds) {
    TempDir home;
    Runtime rt(home, Runtime::options(home));
    HttpClient c(rt.port(), "127.0.0.1", 15s);
    c.send_raw("GET /health HTTP/1.1\r\nHost: x\r\n");
    auto t0 = Clock::now();
    EXPECT_TRUE(c.wait_closed(13s));
    EXPECT_GE(elapsed_since(t0), 8s);
}

TEST(ControlApiBinary, SessionIdInThePathCannotForgeALogLine) {
    TempDir home;
    Runtime rt(home, Runtime::options(home));
    HttpClient c(rt.port());
    for (const char* verb : {"stop", "cancel"})
        c.request("POST", std::string("/sessions/abc%0A%5Bkiv-runtime%5D%20FORGED/") + verb, auth());
    c.request("POST", "/sessions/abc%1B%5B31mRED/cancel", auth());
    rt.process().wait_stderr("FORGED", 2s);
    const std::string err = rt.process().stderr_text();
    EXPECT_NE(err.find("FORGED"), std::string::npos) << err;  // the id was logged ...
    EXPECT_EQ(err.find("\n[kiv-runtime] FORGED"), std::string::npos) << err;  // ... never as a line of its own
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_NE(err.find("abc\\n[kiv-runtime] FORGED"), std::string::npos) << err;
}

TEST(ControlApiBinary, LargeJsonBodiesLeaveMemoryAndTheProcessIntact) {
    TempDir home;
    auto o = Runtime::options(home);
    if (kMemoryBoundsApply)
        o.address_space_limit = std::uint64_t{2} << 30;  // 2 GiB of address space, thread stacks and arenas included
    Runtime rt(home, o);
    const std::size_t baseline = resident_bytes(rt.process().pid());
    ASSERT_GT(baseline, 0u);

    std::string body = "[";
    while (body.size() < 1400 * 1024) body += "{},";
    body.back() = ']';
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (int i = 0; i < 64; ++i) {
        senders.emplace_back([&, path = i % 2 ? "/insert" : "/targets/point"] {
            HttpClient c(rt.port(), "127.0.0.1", 30s);
            auto r = c.request("POST", path, auth_json(), body);
            if (r.status >= 400 && r.status < 500) ++answered;
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(answered.load(), 64);
    std::this_thread::sleep_for(800ms);  // the allocator gives memory back shortly after a burst
    HttpClient c(rt.port());
    EXPECT_EQ(c.request("GET", "/health").status, 200);
    const std::size_t after = resident_bytes(rt.process().pid());
    if (kMemoryBoundsApply) {
        EXPECT_LT(after, baseline + (64u << 20)) << "baseline " << baseline << " after " << after;
    }
}

}  // namespace
}  // namespace kiv::test
