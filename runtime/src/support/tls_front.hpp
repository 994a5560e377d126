// The server side of one TLS connection that speaks HTTP/1.1 until it is upgraded to a WebSocket: the
// TLS handshake, request heads and bodies read under limits and time-outs, whole and chunked answers,
// and the hand-over of the stream to `ws::WsConnection::accept_upgrade`. Beast stays inside the .cpp.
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
#include "support/http_types.hpp"

namespace kiv::ws {
struct TlsServerConfig;
}

namespace kiv::front {

using Timeout = std::chrono::steady_clock::duration;

// A request head as read (the body, if any, not yet).
struct RequestHead {
    std::string method;  // as sent
    std::string target;
    unsigned version = 11;  // 10 or 11
    bool keep_alive = true;
    http::HeaderList headers;  // in order, names as sent
    // A body follows the head: its declared length, when it has one (else it is chunked).
    bool body_follows = false;
    std::optional<std::uint64_t> content_length;

    // The value of the first header of that name (any case).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Body {
    enum class Kind { Read, OverLimit, Failed };
    Kind kind = Kind::Failed;
    std::string data;  // Read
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
    // The next request head (at most 8 KiB) within `timeout`; fails on a broken or malformed stream, on
    // time-out and when the peer ends the connection.
    boost::asio::awaitable<Result<RequestHead>> read_head(Timeout timeout);
    // The body of the request whose head was read last, at most `limit` bytes (a declared length over it
    // is refused before anything is read), within `timeout`.
    boost::asio::awaitable<Body> read_body(std::uint64_t limit, Timeout timeout);

    // "100 Continue"; false when the connection broke.
    boost::asio::awaitable<bool> write_continue(Timeout timeout);
    // One whole answer (no body for 1xx, 204 and 304); false when the connection broke.
    boost::asio::awaitable<bool> write_response(http::Response response, unsigned version, bool keep_alive,
                                                Timeout timeout);
    // A streamed answer: the head (chunked, connection closes after it), then chunks, then the last one.
    boost::asio::awaitable<bool> write_stream_head(const http::Response& head, unsigned version, Timeout timeout);
    boost::asio::awaitable<bool> write_chunk(std::string_view piece, Timeout timeout);
    boost::asio::awaitable<bool> write_last_chunk(Timeout timeout);
    // Sets `gone` once the peer sends anything or goes away (a peek at the socket; nothing is consumed).
    void notice_peer_activity(std::shared_ptr<std::atomic<bool>> gone);
    // Reads and drops whatever the peer still sends until it closes or `how_long` passes.
    boost::asio::awaitable<void> linger(Timeout how_long);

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
