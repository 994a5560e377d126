// Internal to the WebSocket units (ws_connection.cpp: the handle and the reader and writer coroutines;
// ws_client.cpp: connecting; ws_server.cpp: the upgrade through the front): the state of one connection.
// Every connection, client or server, plain or TLS, has the same stream type, so that Beast's WebSocket
// code is instantiated once for all of them and each unit instantiates only its own part of it. It pulls
// in Beast; include it nowhere else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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

// Passes reads and writes through to `Next`, with two changes:
// - A failed write is held here, not handed to the WebSocket layer: that layer would fail the whole
//   stream at once, and its pending read would drop what the peer sent before the failure (its close
//   frame above all, which a kernel keeps readable after a reset). The write reports success, later
//   writes complete at once without writing, `on_write_failed` hears of the first failure, and the read
//   side reads on until the stream ends.
// - When armed (a server's side), the first HTTP head written is gathered up to its blank line and
//   written without its Server line: the WebSocket layer adds a Server field to its 101 answer after
//   every decorator has run, and the answer is to carry only Upgrade, Connection and
//   Sec-WebSocket-Accept.
template <class Next>
class DropServerHeader {
public:
    using executor_type = typename Next::executor_type;

    DropServerHeader(Next&& next, bool armed) : next_(std::move(next)), armed_(armed) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // The first write failure, if one happened.
    const boost::system::error_code& write_error() const noexcept { return write_error_; }
    // Called once, with the first write failure, on the completion's executor.
    void on_write_failed(std::function<void(boost::system::error_code)> f) { on_write_failed_ = std::move(f); }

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
                const std::size_t n = asio::buffer_size(bufs);
                auto ex = asio::get_associated_executor(handler, next_.get_executor());
                if (write_error_) {
                    asio::post(ex, [h = std::move(handler), n]() mutable { h(error_code{}, n); });
                    return;
                }
                if (!armed_) {
                    next_.async_write_some(
                        bufs, asio::bind_executor(ex, [this, h = std::move(handler), n](error_code ec, std::size_t k) mutable {
                            if (ec) held_failure(ec);
                            h(error_code{}, ec ? n : k);
                        }));
                    return;
                }
                head_ += boost::beast::buffers_to_string(bufs);
                if (head_.find("\r\n\r\n") == std::string::npos) {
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
    void held_failure(const boost::system::error_code& ec) {
        if (write_error_) return;
        write_error_ = ec;
        if (on_write_failed_) on_write_failed_(ec);
    }

    Next next_;
    bool armed_;
    std::string head_;
    boost::system::error_code write_error_;
    std::function<void(boost::system::error_code)> on_write_failed_;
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
    // The peer's close frame was read (by a read or by our close): it is how the connection ended,
    // whatever the socket does after it.
    bool peer_closed = false;
    // Armed when the connection is ending (the peer's close read, or a write failed): the socket is
    // closed when the stream has not ended by then.
    std::unique_ptr<boost::asio::steady_timer> end_guard;
    rt::mpsc::Sender<Message> end_tx;  // the reader's queue, kept until the end is reported
    std::atomic<int> halves{2};        // handle and read side

    // Keeping alive (strand only): one timer for the pings and the silence watch, due at whichever
    // comes first. With pings on, pings and pongs read are not queued as notices.
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<boost::asio::steady_timer> keep_alive_timer;
    std::chrono::milliseconds ping_interval{0};  // zero: no pings
    Clock::time_point next_ping{};
    bool ping_in_flight = false;                 // a ping (ours or a sent Ping/Pong message) is being written
    std::chrono::milliseconds silence_limit{0};  // zero: not watched
    Clock::time_point last_heard = Clock::now();
    bool silent = false;  // the read side ended on the silence time-out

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
    // How the stream ended when a read or our close failed with `ec`: the peer's close when it was
    // read, else the first write failure, else `ec`.
    Message end_after(const boost::system::error_code& ec) const;
    // Gives the stream at most `kEndGrace` more to end on its own (on the strand; once).
    void guard_end();

    // Closes the socket (on the strand).
    void shutdown_socket();

    // Keeping alive, on the strand: arms the timer for the next ping or silence check (or for `due`),
    // and the timer's tick.
    void arm_keep_alive();
    void wait_keep_alive(Clock::time_point due);
    void keep_alive_tick();
    // True once nothing more is to be sent or watched: our close went out, a write failed or the read
    // side has ended.
    bool keep_alive_over();
};

}  // namespace kiv::ws
