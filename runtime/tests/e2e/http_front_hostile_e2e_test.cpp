// The control API of the built kiv-runtime against a hostile local process: chunked bodies whose
// chunk-size or trailer lines never end, connections that hold places without the token, and clients
// that close right after each answer. The floods come from a peer on bare sockets (fakes/flood_peer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/flood_peer.hpp"
#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"
#include "harness/sanitizers.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using FrontClock = std::chrono::steady_clock;

#define KIV_FRONT_TOKEN "e2e-front-token"
constexpr const char* kFrontToken = KIV_FRONT_TOKEN;

Headers front_auth() { return {{"Authorization", "Bearer " KIV_FRONT_TOKEN}}; }

class HttpFrontBinary : public ::testing::Test {
protected:
    void SetUp() override {
        proc_ = std::make_unique<RuntimeProcess>(runtime_options(home_, kFrontToken));
        auto port = proc_->wait_ready();
        ASSERT_TRUE(port) << proc_->stderr_text();
        port_ = *port;
        // The code the floods run is paged in before the baseline is taken.
        HttpClient warm(port_);
        ASSERT_EQ(warm.request("GET", "/health").status, 200);
        ASSERT_EQ(warm.request("POST", "/hotkeys/clear", front_auth()).status, 200);
    }

    TempDir home_;
    std::unique_ptr<RuntimeProcess> proc_;
    std::uint16_t port_ = 0;
};

// A chunked body whose line never ends, from four connections at once: the connection is answered and
// closed after a few KiB, the process's memory stays near where it was and comes back after.
TEST_F(HttpFrontBinary, EndlessChunkSizeAndTrailerLinesAreRefusedWithinAFewKib) {
    struct Case {
        const char* name;
        std::string prefix;  // after the head: what the endless run of `fill` continues
        char fill;
    };
    const Case cases[] = {
        {"chunk extension", "1;a=", 'b'},
        {"leading zeros", "", '0'},
        {"trailer field", "1\r\nx\r\n0\r\nX-Trailer: ", 'a'},
    };
    const pid_t pid = proc_->pid();
    std::this_thread::sleep_for(300ms);
    const std::size_t baseline = resident_bytes(pid);
    ASSERT_GT(baseline, 0u);
    constexpr std::size_t kEach = 48u << 20;
    for (const Case& c : cases) {
        ResidentPeak peak(pid);
        std::vector<std::thread> peers;
        std::atomic<int> closed{0}, refused{0};
        for (int i = 0; i < 4; ++i) {
            peers.emplace_back([&] {
                FloodConnection conn(port_);
                conn.send("GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.prefix);
                conn.flood(c.fill, kEach);
                if (conn.wait_closed(5s)) ++closed;
                const std::string& got = conn.received();
                if (got.starts_with("HTTP/1.1 400") || got.starts_with("HTTP/1.1 431")) ++refused;
            });
        }
        for (auto& t : peers) t.join();
        EXPECT_EQ(closed.load(), 4) << c.name;
        EXPECT_EQ(refused.load(), 4) << c.name;
        if (kMemoryBoundsApply) {
            EXPECT_LT(peak.peak(), baseline + (64u << 20)) << c.name << ": baseline " << baseline;
        }
        HttpClient shell(port_);
        EXPECT_EQ(shell.request("GET", "/health").status, 200) << c.name;
    }
    std::size_t after = 0;
    for (auto until = FrontClock::now() + 3s; FrontClock::now() < until;) {
        std::this_thread::sleep_for(250ms);
        after = resident_bytes(pid);
        if (after < baseline + (20u << 20)) break;
    }
    if (kMemoryBoundsApply) {
        EXPECT_LT(after, baseline + (20u << 20)) << "baseline " << baseline;
    }
}

// A client that closes its connection after each answer leaves no descriptor behind, whatever the route.
TEST_F(HttpFrontBinary, ClosedConnectionsLeaveNoDescriptorAfterAnyRoute) {
    const pid_t pid = proc_->pid();
    std::this_thread::sleep_for(300ms);
    const int baseline = open_descriptors(pid);
    ASSERT_GT(baseline, 0);
    struct Route {
        const char* method;
        const char* target;
    };
    const Route routes[] = {{"POST", "/hotkeys/clear"}, {"GET", "/targets/active"}, {"POST", "/selection/read"},
                            {"GET", "/permissions"}};
    for (int i = 0; i < 100; ++i) {
        const Route& r = routes[i % std::size(routes)];
        HttpClient c(port_);
        auto res = c.request(r.method, r.target, front_auth());
        ASSERT_LT(res.status, 500) << r.target;
        c.close();
    }
    int now = 0;
    const auto closed_at = FrontClock::now();
    while (FrontClock::now() - closed_at < 1s * kSlowdown) {
        now = open_descriptors(pid);
        if (now <= baseline) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(now, baseline) << "descriptors still open 1 s after the clients closed";
}

// A request that needs the token and has none is answered 401 before its body arrives, and the
// connection closes.
TEST_F(HttpFrontBinary, RequestWithoutTheTokenIsRefusedBeforeItsBody) {
    FloodConnection conn(port_);
    conn.send("POST /insert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{}");
    const auto t0 = FrontClock::now();
    EXPECT_TRUE(conn.wait_closed(2s * kSlowdown)) << conn.received();
    EXPECT_LT(FrontClock::now() - t0, 2s * kSlowdown);
    EXPECT_TRUE(conn.received().starts_with("HTTP/1.1 401")) << conn.received();
}

// Three hundred connections that each begin a request without the token and never finish its body do
// not keep the shell out: its fresh requests and its open keep-alive connection are all served.
TEST_F(HttpFrontBinary, TokenlessHoldersCannotLockTheShellOut) {
    HttpClient keep_alive(port_);
    ASSERT_EQ(keep_alive.request("GET", "/permissions", front_auth()).status, 200);

    std::vector<std::unique_ptr<FloodConnection>> holders;
    for (int i = 0; i < 300; ++i) {
        auto h = std::make_unique<FloodConnection>(port_);
        h->send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\nab");
        holders.push_back(std::move(h));
    }
    std::this_thread::sleep_for(500ms);  // every holder is inside its request

    int fresh = 0, kept = 0;
    for (int i = 0; i < 10; ++i) {
        try {
            HttpClient c(port_, "127.0.0.1", 3s * kSlowdown);
            if (c.request("GET", "/permissions", front_auth()).status == 200) ++fresh;
        } catch (const std::exception&) {
        }
        try {
            if (keep_alive.request("GET", "/permissions", front_auth()).status == 200) ++kept;
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(fresh, 10);
    EXPECT_EQ(kept, 10);
}

}  // namespace
}  // namespace kiv::test
