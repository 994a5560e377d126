// The connection probe (POST /debug/probe-ws-connect): for one recognition-service URL it resolves the
// host, connects, performs the TLS handshake, learns the negotiated TLS version from the system's
// `openssl` program and, in the upgrade mode, performs the WebSocket handshake and closes again. Every
// stage is stamped; the first failing stage is reported inside the 200 reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "diagnostics/openssl_output.hpp"
#include "support/http_types.hpp"

namespace kiv::diagnostics {

// Where a probe may go: "wss" to the recognition service's host, or "ws" to 127.0.0.1.
struct ProbeTarget {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
};

// Checks the URL; the error is the reason that follows "invalid wsUrl: " in the 400 answer.
std::expected<ProbeTarget, std::string> check_probe_url(std::string_view ws_url);


struct OpensslCommand {
    std::string program = "openssl";  // found on the search path when it has no slash
    std::chrono::milliseconds limit = std::chrono::seconds(5);
};

struct TlsDetection {
    std::optional<std::string> protocol;
    std::string method;
};

// Runs `openssl s_client -connect host:port -servername host` (argument vector, standard input from the
// null device) and reads the version from its output; the child is killed and reaped at its limit.
// Cancelling the caller kills and reaps it too.
boost::asio::awaitable<TlsDetection> detect_tls_protocol_via_openssl(std::string host, std::uint16_t port,
                                                                     OpensslCommand command = {});

// The route handler; `openssl` says which program learns the TLS version.
boost::asio::awaitable<http::Response> probe_ws_connect(http::Request req, OpensslCommand openssl = {});

}  // namespace kiv::diagnostics
