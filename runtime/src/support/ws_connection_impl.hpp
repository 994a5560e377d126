// Internal to the WebSocket units (ws_connection.cpp: the handle and the reader and writer coroutines;
// ws_client.cpp: connecting; ws_server.cpp: the upgrade through the front): the state of one connection.
// Every connection, client or server, plain or TLS, has the same stream type, so that Beast's WebSocket
// code is instantiated once for all of them and each unit instantiates only its own part of it. It pulls
// in Beast; include it nowhere else.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/sync.hpp"
#include "support/tls_front_impl.hpp"
#include "support/ws_connection.hpp"

namespace kiv::front {

// The WebSocket layer's closing of the front's stream: that of its TLS layer, or of TCP when plain.
inline void teardown(boost::beast::role_type role, FrontStream& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    if (FrontStream::Tls* tls = s.tls()) {
        teardown(role, *tls, ec);
    } else {
        teardown(role, s.next_layer(), ec);
    }
}

template <class Handler>
void async_teardown(boost::beast::role_type role, FrontStream& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    if (FrontStream::Tls* tls = s.tls()) {
        async_teardown(role, *tls, std::forward<Handler>(handler));
    } else {
        async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
    }
}

}  // namespace kiv::front

namespace kiv::ws::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The head without its Server lines (the status line is kept as it is).
std::string without_server_line(const std::string& head);

// Passes reads and writes through to `Next`. When armed (a server's side), the first HTTP head written
// is gathered up to its blank line and written without its Server line: the WebSocket layer adds a
// Server field to its 101 answer after every decorator has run, and the answer is to carry only
// Upgrade, Connection and Sec-WebSocket-Accept.
template <class Next>
class DropServerHeader {
public:
    using executor_type = typename Next::executor_type;

    DropServerHeader(Next&& next, bool armed) : next_(std::move(next)), armed_(armed) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        namespace asio = boost::asio;
        using boost::system::error_code;
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& bufs) {
                if (!armed_) {
                    next_.async_write_some(bufs, std::move(handler));
                    return;
                }
                const std::size_t n = asio::buffer_size(bufs);
                head_ += boost::beast::buffers_to_string(bufs);
                if (head_.find("\r\n\r\n") == std::string::npos) {
                    auto ex = asio::get_associated_executor(handler, next_.get_executor());
                    asio::post(ex, [h = std::move(handler), n]() mutable { h(error_code{}, n); });
                    return;
                }
                armed_ = false;
                auto out = std::make_shared<std::string>(without_server_line(head_));
                head_.clear();
                head_.shrink_to_fit();
                asio::async_write(next_, asio::buffer(*out), [h = std::move(handler), out, n](error_code ec, std::size_t) mutable {
                    h(ec, ec ? 0 : n);
                });
            },
            token, buffers);
    }

private:
    Next next_;
    bool armed_;
    std::string head_;
};

template <class Next>
void teardown(boost::beast::role_type role, DropServerHeader<Next>& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, DropServerHeader<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// The byte stream under every connection: the front's stream (TLS over TCP, or TCP alone).
using ConnStream = DropServerHeader<front::FrontStream>;
using WsStream = boost::beast::websocket::stream<ConnStream>;

struct WriteJob {
    Message msg;
    rt::oneshot::Sender<Status> reply;
};

}  // namespace kiv::ws::detail

namespace kiv::ws {

// Connection state shared by the handle, the read side and the two coroutines.
struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
    // `keep` (e.g. the TLS context) lives as long as the stream; `server` arms the 101 answer's filter.
    Impl(detail::Strand s, front::FrontStream stream, bool server, std::shared_ptr<void> keep);
    ~Impl();

    detail::Strand strand;
    std::shared_ptr<void> keep_alive;  // declared before the stream: outlives it
    detail::WsStream ws;
    rt::mpsc::Sender<detail::WriteJob> writer;
    rt::mpsc::Receiver<Message> incoming_rx;  // until the read side is made
    // The end of the read side (strand only). Our own close ends the pending read with "operation
    // aborted" before or after the closing handshake completes; whichever of the reader and the writer
    // learns how the connection ended first reports it, once.
    bool close_sent = false;
    bool end_reported = false;
    rt::mpsc::Sender<Message> end_tx;  // the reader's queue, kept until the end is reported
    std::atomic<int> halves{2};        // handle and read side

    boost::asio::ip::tcp::socket& socket();
    // Releases the handle's or the read side's hold; the last one closes the socket.
    void release_half();
    // Starts the reader and the writer on the strand.
    void start();

    boost::asio::awaitable<void> read_loop(rt::mpsc::Sender<Message> tx);
    boost::asio::awaitable<void> write_loop(rt::mpsc::Receiver<detail::WriteJob> rx);
    // Puts the read side's last item, unless it was put already; then lets go of the queue.
    boost::asio::awaitable<void> report_end(Message m);
    // The peer's close frame as the read side's last item.
    Message peer_close() const;

    // Closes the socket (on the strand).
    void shutdown_socket();
    // Ends the socket's sending direction (on the strand).
    void shutdown_send();
    // Closes the socket with a TCP reset (on the strand).
    void reset_socket();
};

}  // namespace kiv::ws
