// The server side of one TLS connection that speaks HTTP/1.1 until it is upgraded to a WebSocket: the
// TLS handshake, the HTTP session (the one the control API serves too) over its stream, and the hand-over
// of the stream to `ws::WsConnection::accept_upgrade`. Beast stays inside the .cpp.
// A front made without a TLS configuration does the same over plain TCP (for loopback peers).
//
// Every call runs on the front's executor (a strand of its own), one at a time; `close` too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/error.hpp"
#include "support/http_server.hpp"

namespace kiv::ws {
struct TlsServerConfig;
}

namespace kiv::front {

using Timeout = std::chrono::steady_clock::duration;

// How the front serves HTTP/1.1.
struct HttpOptions {
    Timeout timeout = std::chrono::seconds(5);  // a request head, a request body, one answer
    std::size_t head_limit = 8 * 1024;          // request line and headers (431 above it)
    // Longest body read and dropped when a request is answered before its route reads it (or taken for
    // an upgrade); a longer one closes the connection without an answer.
    std::uint64_t drain_limit = 16384;
};

// The connection's part in serving HTTP, given by the caller of `TlsFront::serve`. Called on the front's
// strand, one request at a time.
class SessionHooks {
public:
    virtual ~SessionHooks() = default;
    // The client's address, handed to the handlers as the request's `peer`.
    virtual const std::string& peer() const = 0;
    // How long the next request head may take: `usual`, or less when the connection may live less long;
    // none: the connection ends here.
    virtual std::optional<Timeout> head_timeout(Timeout usual) = 0;
    // The caller's own check of a request head, before the router sees it: an answer instead of the
    // router's, or the request taken for an upgrade.
    virtual http::Intercept before_route(const http::Request& request) = 0;
    // Around a route's handler: the request it is given, then its response (null when it threw).
    virtual void before_handler(const http::Request& request) = 0;
    virtual void after_handler(const http::Response* response) = 0;
};

class TlsFront {
public:
    struct Impl;

    // Takes over an accepted socket; the front runs on a new strand (`executor()`). A null `tls` makes
    // a plain front.
    TlsFront(boost::asio::ip::tcp::socket socket, std::shared_ptr<ws::TlsServerConfig> tls);
    TlsFront(TlsFront&&) noexcept;
    TlsFront& operator=(TlsFront&&) noexcept;
    ~TlsFront();

    boost::asio::any_io_executor executor() const;

    // The TLS handshake within `timeout`; a plain front has none and succeeds at once.
    boost::asio::awaitable<Status> handshake(Timeout timeout);
    // Serves HTTP/1.1 requests with `router` (the session shared with the control API: limits, framework
    // answers, 100-continue, keep-alive, streamed answers, lingering) until the connection is to end
    // (none; the caller drops the front) or a request is taken for an upgrade by `hooks` (that request;
    // the caller hands the front to `ws::WsConnection::accept_upgrade`).
    boost::asio::awaitable<std::optional<http::Request>> serve(const http::Router& router, HttpOptions options,
                                                               SessionHooks& hooks);

    // Closes the socket; a pending call fails.
    void close();
    // A function that closes the socket from any thread, on the front's strand; it does nothing once the
    // front and whatever took its stream over are gone.
    std::function<void()> closer() const;

private:
    friend struct FrontAccess;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kiv::front
