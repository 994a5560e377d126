// The floor the control API's speed is measured against: a bare Beast HTTP/1.1 server with one
// coroutine per keep-alive connection that answers every request with the body of GET /health. Used
// by bench_http_health (in process) and bench_bare_http_server (the program bench_control_api starts).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kiv::bench {

inline constexpr const char* kHealthBody = R"({"ok":true,"version":"1.0.0"})";

// Accepts connections on `acceptor` (which outlives the loop) until it is closed; each connection runs
// on a strand of its own.
boost::asio::awaitable<void> serve_bare_beast(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace kiv::bench
