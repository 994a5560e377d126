// Requests per second and latency of a trivial route over keep-alive connections, 32 concurrent clients:
// the toolbox HTTP server against a bare Beast server answering the same bytes on the same thread count.
// Each client is a blocking thread on its own connection; latencies of all runs are printed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bare/bare_beast_server.hpp"
#include "support/http_server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using kiv::bench::kHealthBody;
// Both benchmarks run with this many threads, and each thread opens one connection of its own, so
// this is also the number of requests that can be in flight at once.
constexpr int kClients = 32;

// Server threads for both servers.
unsigned server_threads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

// An io_context with the threads that run it. Each server gets its own pool of the same size, so
// the two never share a thread or a queue of handlers.
struct Pool {
    asio::io_context io;
    // Keeps run() from returning while no handler is pending. It is built from io, so it has to
    // stay declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    void start() {
        for (unsigned i = 0; i < server_threads(); ++i) threads.emplace_back([this] { io.run(); });
    }
    // stop() makes run() return even though the work guard is still held. The joins must follow,
    // because destroying a joinable std::thread ends the process.
    ~Pool() {
        io.stop();
        for (auto& t : threads) t.join();
    }
};

struct Servers {
    Pool kiv_pool;
    Pool beast_pool;
    std::unique_ptr<kiv::http::Server> kiv_server;
    std::unique_ptr<tcp::acceptor> beast_acceptor;
    std::uint16_t kiv_port = 0;
    std::uint16_t beast_port = 0;

    // Brings up both servers the same way: bind to a port the system picks, read that port back
    // for the clients, queue the accepting coroutine, then start the threads.
    Servers() {
        auto router = std::make_shared<kiv::http::Router>();
        router->add(kiv::http::Method::Get, "/health", kiv::http::BodyKind::None,
                    [](kiv::http::Request) -> asio::awaitable<kiv::http::Response> {
                        co_return kiv::http::Response::json(200, kHealthBody);
                    });
        auto bound = kiv::http::Server::bind(kiv_pool.io.get_executor(), "127.0.0.1", 0);
        if (!bound) throw std::runtime_error(bound.error().full());
        kiv_server = std::make_unique<kiv::http::Server>(std::move(*bound));
        kiv_port = kiv_server->port();
        // A timer set to the largest time point does not expire in practice, so the awaitable
        // given to serve() stays pending for the whole run. as_tuple turns a cancelled wait into a
        // returned error code instead of an exception.
        auto never = []() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, Clock::time_point::max());
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        };
        asio::co_spawn(kiv_pool.io, kiv_server->serve(router, never()), asio::detached);
        kiv_pool.start();

        beast_acceptor = std::make_unique<tcp::acceptor>(beast_pool.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        beast_port = beast_acceptor->local_endpoint().port();
        asio::co_spawn(beast_pool.io, kiv::bench::serve_bare_beast(*beast_acceptor), asio::detached);
        beast_pool.start();
    }
};

// Benchmark functions receive only their State, so the ports reach them through this pointer. It
// refers to a local of main and must be set before the benchmarks run.
Servers* g_servers = nullptr;
std::mutex g_lat_mu;
// Client threads add to this map under g_lat_mu. main reads it without the lock, which holds only
// because the benchmark threads have finished by then.
std::map<std::string, std::vector<double>> g_latencies_us;

// Blocking keep-alive client: writes the request, reads one Content-Length framed response.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        // Turns off Nagle's algorithm, so a small request is sent at once and no waiting for
        // acknowledgements enters the latency.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(fd_); }
    // Sends one request and reads until the whole response is in. It returns false on a short
    // send, a closed connection, a missing length or surplus bytes, and the caller then stops
    // using the connection.
    bool round_trip() {
        static const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole benchmark.
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
        buf_.clear();
        std::size_t need = std::string::npos;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf_.append(chunk, static_cast<std::size_t>(n));
            // The total size is worked out once, when the blank line after the header has arrived;
            // until then the loop just reads on.
            if (need == std::string::npos) {
                auto end = buf_.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                auto cl = buf_.find("Content-Length: ");
                if (cl == std::string::npos) cl = buf_.find("content-length: ");
                if (cl == std::string::npos || cl > end) return false;
                // The 16 skipped characters are the field name, colon and space, and stoul stops
                // at the carriage return. With the blank line found at offset 100 and a length of
                // 15, need is 100 + 4 + 15 = 119 bytes.
                need = end + 4 + std::stoul(buf_.substr(cl + 16));
            }
            // Only one request is outstanding, so bytes beyond the response mean the framing is
            // off and count as a failure.
            if (buf_.size() >= need) return buf_.size() == need;
        }
    }

private:
    int fd_;
    std::string buf_;
};

// Runs once in each benchmark thread, and again for each run the library makes. Connecting happens
// before the timed loop, so only round trips are measured.
void run_clients(benchmark::State& state, std::uint16_t port, const char* name) {
    Client client(port);
    // Collected per thread, so that no lock is taken between requests.
    std::vector<double> lat;
    lat.reserve(1 << 16);
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!client.round_trip()) {
            state.SkipWithError("request failed");
            break;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations());
    std::lock_guard lock(g_lat_mu);
    auto& all = g_latencies_us[name];
    all.insert(all.end(), lat.begin(), lat.end());
}

void BM_kiv_health(benchmark::State& state) { run_clients(state, g_servers->kiv_port, "kiv http::Server"); }
void BM_bare_beast_hello(benchmark::State& state) { run_clients(state, g_servers->beast_port, "bare Beast"); }

// The clients spend their time blocked in recv, so rates are based on wall time; CPU time would
// make them look far too high.
BENCHMARK(BM_kiv_health)->Threads(kClients)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_bare_beast_hello)->Threads(kClients)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Servers servers;
    g_servers = &servers;
    std::printf("server threads: %u, clients: %d\n", server_threads(), kClients);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& [name, v] : g_latencies_us) {
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        // Takes the element at p times the count, rounded down and capped at the last index. With
        // 100 values, p99.9 gives 99.9, so index 99, the largest value.
        auto pct = [&](double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))]; };
        std::printf("%-18s requests %zu  latency us: p50 %.1f  p90 %.1f  p99 %.1f  p99.9 %.1f  max %.1f\n",
                    name.c_str(), v.size(), pct(0.50), pct(0.90), pct(0.99), pct(0.999), v.back());
    }
    // _Exit does not flush stdio buffers, so without this the table could be lost when output goes
    // to a pipe or file.
    std::fflush(stdout);
    std::_Exit(0);  // the server pools run detached coroutines; no orderly teardown is needed here
}
