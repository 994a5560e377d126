// A client connection taken one step at a time, for the connection probe: TCP to the first of a list of
// addresses that accepts, TLS with the system trust store, and a WebSocket upgrade followed by a polite
// close. Every step is bounded by the caller's deadline: when it passes, the step's socket is closed and
// the step reports a time-out. Beast stays inside ws_probe.cpp.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/ws_connection.hpp"

namespace kiv::ws_probe {

using Clock = std::chrono::steady_clock;

struct StepError {
    bool timed_out = false;
    std::string message;  // the network layer's text; empty after a time-out
};
using Step = std::expected<void, StepError>;

class ProbeConnection {
public:
    struct Impl;
    explicit ProbeConnection(std::shared_ptr<Impl> impl);
    ProbeConnection(ProbeConnection&&) noexcept = default;
    ProbeConnection& operator=(ProbeConnection&&) noexcept = default;
    ~ProbeConnection();

    // Connects to `addresses` in order; the first that accepts wins. When all fail: the last
    // connection error.
    static boost::asio::awaitable<std::expected<ProbeConnection, StepError>> connect(
        std::vector<boost::asio::ip::tcp::endpoint> addresses, Clock::time_point deadline);

    // The peer of the connected socket, when it can be read.
    std::optional<boost::asio::ip::tcp::endpoint> remote_endpoint() const;

    // TLS over the connection with `host` as server name (no SNI for an IP literal), the peer verified
    // against the system trust store and the host name. A client context that cannot be made fails with
    // "connector init: " and the reason; a failed handshake with the TLS layer's text.
    boost::asio::awaitable<Step> tls_handshake(std::string host, Clock::time_point deadline);

    // The WebSocket upgrade with `request` (through TLS after `tls_handshake`), with the library's default
    // settings; `upgraded` runs as soon as it completed. Then a Close (1000, "probe") is sent, a failure
    // to send it ignored, and incoming messages are discarded until the peer's Close, the end of the
    // stream or one second. A declined upgrade fails with the library's text.
    boost::asio::awaitable<Step> upgrade_and_close(ws::ClientRequest request, std::function<void()> upgraded,
                                                   Clock::time_point deadline);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kiv::ws_probe
