// The floor for the control API's speed: the bare Beast server (bare/bare_beast_server.hpp) on the same
// io-thread count as the runtime (one per hardware thread). It binds 127.0.0.1:0 and prints {"port":N}
// once it listens, like the runtime's ready line. Started by bench_control_api (not a benchmark of its
// own).
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bare/bare_beast_server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int main() {
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("{\"port\":%u}\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    asio::co_spawn(io, kiv::bench::serve_bare_beast(acceptor), asio::detached);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
}
