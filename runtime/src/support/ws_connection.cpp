// The connection handle, its read side, and the reader and writer coroutines: the one unit that
// instantiates reading and writing WebSocket messages (for every connection: they share one stream type).
#include "support/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/ws_connection_impl.hpp"

namespace kiv::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::WriteJob;

namespace {

constexpr std::size_t kIncomingCapacity = 64;
// Once the connection is ending (the peer's close frame was read, or a write failed): how long the
// stream may take to end on its own (the closing handshake, the end of TCP) before the socket is closed.
constexpr std::chrono::milliseconds kWsEndGrace{1000};

struct log_panic {
    const char* what;
    void operator()(std::exception_ptr e) const {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log_line("task '{}' panicked: {}", what, ex.what());
        } catch (...) {
            log_line("task '{}' panicked", what);
        }
    }
};

Message error_item(const error_code& ec) {
    Message m;
    m.kind = Message::Kind::Error;
    m.data = ec.message();
    const bool lost = ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                      ec == bhttp::error::end_of_stream;
    m.error_code = lost ? "connection_lost" : "connection_error";
    return m;
}

}  // namespace

namespace detail {

std::string without_server_line(const std::string& head) {
    std::string out;
    std::size_t from = 0;
    bool first = true;
    while (from < head.size()) {
        std::size_t eol = head.find("\r\n", from);
        std::size_t next = eol == std::string::npos ? head.size() : eol + 2;
        std::string_view line(head.data() + from, next - from);
        if (first || !http::iequals(line.substr(0, std::min<std::size_t>(line.size(), 7)), "server:")) out.append(line);
        first = false;
        from = next;
    }
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------
// Connection state

WsConnection::Impl::Impl(detail::Strand s, front::FrontStream stream, bool server, std::shared_ptr<void> keep)
    : strand(std::move(s)), keep_alive(std::move(keep)), ws(std::move(stream), server) {
    ws.auto_fragment(false);
}

WsConnection::Impl::~Impl() = default;

tcp::socket& WsConnection::Impl::socket() { return beast::get_lowest_layer(ws).socket(); }

void WsConnection::Impl::release_half() {
    if (halves.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        asio::post(strand, [self = shared_from_this()] { self->shutdown_socket(); });
    }
}

void WsConnection::Impl::start() {
    auto [wtx, wrx] = rt::mpsc::channel<WriteJob>(16);
    writer = std::move(wtx);
    auto [itx, irx] = rt::mpsc::channel<Message>(kIncomingCapacity);
    incoming_rx = std::move(irx);
    auto self = shared_from_this();
    asio::co_spawn(strand, self->read_loop(std::move(itx)), log_panic{"ws reader"});
    asio::co_spawn(strand, self->write_loop(std::move(wrx)), log_panic{"ws writer"});
}

Message WsConnection::Impl::peer_close() const {
    const auto& r = ws.reason();
    Message m;
    m.kind = Message::Kind::Close;
    if (r.code != websocket::close_code::none) m.code = static_cast<std::uint16_t>(r.code);
    m.data = std::string(r.reason.data(), r.reason.size());
    return m;
}

Message WsConnection::Impl::end_after(const error_code& ec) const {
    if (peer_closed) return peer_close();
    if (const error_code& failed = ws.next_layer().write_error()) return error_item(failed);
    return error_item(ec);
}

void WsConnection::Impl::guard_end() {
    if (end_guard) return;
    end_guard = std::make_unique<asio::steady_timer>(strand, kWsEndGrace);
    end_guard->async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->shutdown_socket();
    });
}

asio::awaitable<void> WsConnection::Impl::report_end(Message m) {
    if (end_reported) co_return;
    end_reported = true;
    auto tx = std::move(end_tx);
    auto sending = tx.send(std::move(m));
    co_await std::move(sending);
}

asio::awaitable<void> WsConnection::Impl::read_loop(rt::mpsc::Sender<Message> tx) {
    auto keep = shared_from_this();
    // Pings and pongs are notices on the read side (pings are answered by the layer itself).
    // The peer's close frame decides how the connection ended; the end of TCP gets a short grace.
    ws.control_callback([this, tx = tx](websocket::frame_type kind, beast::string_view payload) mutable {
        last_heard = Clock::now();
        // A connection that keeps itself alive keeps its pings and pongs to itself.
        const bool notices = ping_interval.count() == 0;
        if (notices && kind == websocket::frame_type::ping) tx.try_send(Message::ping(std::string(payload)));
        if (notices && kind == websocket::frame_type::pong) tx.try_send(Message::pong(std::string(payload)));
        if (kind == websocket::frame_type::close) {
            peer_closed = true;
            guard_end();
        }
    });
    ws.next_layer().on_write_failed([this](error_code) { guard_end(); });
    end_tx = tx;
    for (;;) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        last_heard = Clock::now();
        if (silent) break;  // the read side ended on the silence time-out; a close handshake may still read
        if (ec == websocket::error::closed) {
            auto reporting = report_end(peer_close());
            co_await std::move(reporting);
            break;
        }
        if (ec == asio::error::operation_aborted && close_sent && !peer_closed) {
            // Our close took the read over; the writer reports how the handshake ended.
            break;
        }
        if (ec) {
            auto reporting = report_end(end_after(ec));
            co_await std::move(reporting);
            break;
        }
        Message m;
        m.kind = ws.got_text() ? Message::Kind::Text : Message::Kind::Binary;
        m.data = beast::buffers_to_string(buf.data());
        if (!co_await tx.send(std::move(m))) {
            end_reported = true;  // nobody reads any more
            end_tx = {};
            break;
        }
    }
    // Clear the callback: it holds a sender of the queue.
    ws.control_callback();
    ws.next_layer().on_write_failed(nullptr);
}

asio::awaitable<void> WsConnection::Impl::write_loop(rt::mpsc::Receiver<WriteJob> rx) {
    auto keep = shared_from_this();
    for (;;) {
        std::optional<WriteJob> job = co_await rx.recv();
        if (!job) break;
        error_code ec;
        const auto& m = job->msg;
        switch (m.kind) {
            case Message::Kind::Text:
                ws.text(true);
                {
                    auto [e, n] = co_await ws.async_write(asio::buffer(m.data), asio::as_tuple(asio::use_awaitable));
                    ec = e;
                }
                break;
            case Message::Kind::Binary:
                ws.binary(true);
                {
                    auto [e, n] = co_await ws.async_write(asio::buffer(m.data), asio::as_tuple(asio::use_awaitable));
                    ec = e;
                }
                break;
            case Message::Kind::Ping:
            case Message::Kind::Pong:
                if (m.data.size() > 125) {
                    ec = websocket::error::bad_control_size;
                    break;
                }
                // The layer writes one ping or pong at a time: one of the keep-alive pings goes first.
                while (ping_in_flight) co_await rt::sleep(std::chrono::milliseconds(1));
                ping_in_flight = true;
                if (m.kind == Message::Kind::Ping) {
                    auto [e] = co_await ws.async_ping(websocket::ping_data(m.data.data(), m.data.data() + m.data.size()),
                                                      asio::as_tuple(asio::use_awaitable));
                    ec = e;
                } else {
                    auto [e] = co_await ws.async_pong(websocket::ping_data(m.data.data(), m.data.data() + m.data.size()),
                                                      asio::as_tuple(asio::use_awaitable));
                    ec = e;
                }
                ping_in_flight = false;
                break;
            case Message::Kind::Close: {
                websocket::close_reason reason;
                if (m.code) {
                    if (m.data.size() > 123) {
                        ec = websocket::error::bad_close_size;
                        break;
                    }
                    reason.code = *m.code;
                    reason.reason = websocket::reason_string(m.data.data(), m.data.data() + m.data.size());
                }
                close_sent = true;
                auto [e] = co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
                ec = e;
                // The read that was pending ends without reporting: the peer's close (or how the
                // handshake failed) is the end of the read side.
                Message end = e ? end_after(e) : peer_close();
                auto reporting = report_end(std::move(end));
                co_await std::move(reporting);
                break;
            }
            case Message::Kind::Error:
                ec = asio::error::invalid_argument;
                break;
        }
        // A write the layer below failed is reported here; the read side reads on.
        if (!ec && ws.next_layer().write_error()) ec = ws.next_layer().write_error();
        if (ec) {
            job->reply.send(fail(ec.message()));
        } else {
            job->reply.send(Status{});
        }
    }
}

void WsConnection::Impl::shutdown_socket() {
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
    if (keep_alive_timer) keep_alive_timer->cancel();
}

// ---------------------------------------------------------------------------------------------------
// Keeping alive: pings and the silence watch share one timer, run on the strand, and involve no
// coroutine: an idle connection costs its timer and its pings' writes, nothing more.

bool WsConnection::Impl::keep_alive_over() {
    return close_sent || silent || end_reported || ws.next_layer().write_error() || !socket().is_open();
}

void WsConnection::Impl::arm_keep_alive() {
    if (keep_alive_over()) return;
    Clock::time_point due = Clock::time_point::max();
    if (ping_interval.count() > 0) due = next_ping;
    if (silence_limit.count() > 0) due = std::min(due, last_heard + silence_limit);
    if (due != Clock::time_point::max()) wait_keep_alive(due);
}

void WsConnection::Impl::wait_keep_alive(Clock::time_point due) {
    if (!keep_alive_timer) keep_alive_timer = std::make_unique<asio::steady_timer>(strand);
    keep_alive_timer->expires_at(due);
    keep_alive_timer->async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->keep_alive_tick();
    });
}

void WsConnection::Impl::keep_alive_tick() {
    if (keep_alive_over()) return;
    const auto now = Clock::now();
    if (silence_limit.count() > 0 && now - last_heard >= silence_limit) {
        Message m;
        m.kind = Message::Kind::Error;
        m.data = "nothing read within the time limit";
        m.error_code = "timeout";
        // The reader's queue is drained by its reader; when it is full right now, the next tick retries.
        if (end_tx.try_send(std::move(m)) == rt::mpsc::TrySend::Full) {
            wait_keep_alive(now + std::chrono::milliseconds(10));
            return;
        }
        silent = true;
        end_reported = true;
        end_tx = {};
        return;
    }
    if (ping_interval.count() > 0 && now >= next_ping) {
        if (!ping_in_flight) {
            ping_in_flight = true;
            ws.async_ping(websocket::ping_data{},
                          asio::bind_executor(asio::any_io_executor(strand), [self = shared_from_this()](error_code) {
                              self->ping_in_flight = false;
                          }));
        }
        next_ping += ping_interval;
        if (next_ping <= now) next_ping = now + ping_interval;  // ticks missed meanwhile are skipped
    }
    arm_keep_alive();
}

// ---------------------------------------------------------------------------------------------------
// Public surface

struct Incoming::Impl {
    rt::mpsc::Receiver<Message> rx;
    std::shared_ptr<WsConnection::Impl> conn;
    bool ended = false;  // the Close or Error item was handed out: nothing follows it
};

Incoming::Incoming(std::shared_ptr<Impl> impl) : rx_(std::move(impl)) {}

Incoming& Incoming::operator=(Incoming&& o) noexcept {
    if (this != &o) {
        release();
        rx_ = std::move(o.rx_);
    }
    return *this;
}

Incoming::~Incoming() { release(); }

void Incoming::release() {
    if (!rx_) return;
    auto conn = std::move(rx_->conn);
    rx_.reset();
    if (conn) conn->release_half();
}

asio::awaitable<std::optional<Message>> Incoming::recv() {
    if (!rx_) co_return std::nullopt;
    auto keep = rx_;
    if (keep->ended) co_return std::nullopt;
    auto m = co_await keep->rx.recv();
    if (!m || m->kind == Message::Kind::Close || m->kind == Message::Kind::Error) keep->ended = true;
    co_return m;
}

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
    auto in = std::make_shared<Incoming::Impl>();
    in->rx = std::move(impl_->incoming_rx);
    in->conn = impl_;
    incoming_ = Incoming(std::move(in));
}

WsConnection::~WsConnection() {
    if (!impl_) return;
    impl_->writer = rt::mpsc::Sender<WriteJob>();
    incoming_ = Incoming();
    impl_->release_half();
}

Incoming WsConnection::take_incoming() { return std::move(incoming_); }

asio::awaitable<Status> WsConnection::send(Message msg) {
    auto [tx, rx] = rt::oneshot::channel<Status>();
    auto writer = impl_->writer;
    WriteJob job{std::move(msg), std::move(tx)};
    const bool queued = co_await writer.send(std::move(job));
    if (!queued) co_return fail("connection closed");
    auto r = co_await rx.recv();
    if (!r) co_return fail("connection closed");
    co_return std::move(*r);
}

void WsConnection::abort() {
    if (!impl_) return;
    asio::post(impl_->strand, [impl = impl_] { impl->shutdown_socket(); });
}

void WsConnection::start_pings(std::chrono::milliseconds interval) {
    if (!impl_ || interval.count() <= 0) return;
    asio::post(impl_->strand, [impl = impl_, interval] {
        if (impl->ping_interval.count() > 0) return;
        impl->ping_interval = interval;
        impl->next_ping = Impl::Clock::now();
        impl->arm_keep_alive();
    });
}

void WsConnection::watch_silence(std::chrono::milliseconds limit) {
    if (!impl_ || limit.count() <= 0) return;
    asio::post(impl_->strand, [impl = impl_, limit] {
        impl->silence_limit = limit;
        impl->last_heard = Impl::Clock::now();
        impl->arm_keep_alive();
    });
}

void WsConnection::set_read_limit(std::size_t bytes) {
    if (!impl_) return;
    asio::post(impl_->strand, [impl = impl_, bytes] { impl->ws.read_message_max(bytes); });
}

}  // namespace kiv::ws
