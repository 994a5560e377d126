// The one unit that instantiates Beast WebSocket (plain and TLS, client and server side).
#include "support/ws_connection.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/tls_front_impl.hpp"
#include "support/ws_handshake.hpp"

namespace kiv::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;
using detail::ascii_lower;
using detail::split_url;
using detail::UrlParts;

namespace {

constexpr std::size_t kIncomingCapacity = 64;

bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool has_control_byte(std::string_view v) {
    for (unsigned char c : v)
        if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return true;
    return false;
}



asio::any_io_executor base_executor(const asio::any_io_executor& fallback) {
    if (rt::Runtime* r = rt::current()) return r->executor();
    return fallback;
}

std::string connect_error_text(const error_code& ec) { return ec.message(); }

// True when `cert` has the SHA-256 fingerprint `pin` (hex, any case).
bool fingerprint_matches(X509* cert, std::string_view pin) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return false;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 0x0F];
    }
    return hex == ascii_lower(pin);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    std::string h = ascii_lower(host);
    if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h == "localhost") return true;
    error_code ec;
    auto addr = asio::ip::make_address(h, ec);
    if (ec) return false;
    if (addr.is_v6()) return addr.to_v6() == asio::ip::address_v6::loopback();
    return (addr.to_v4().to_uint() >> 24) == 127;
}

Result<ClientRequest> build_client_request(std::string url, std::vector<std::pair<std::string, std::string>> headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
            return fail("invalid header name");
        if (has_control_byte(value)) return failf("header `{}` holds a control character", name);
    }
    auto parsed = boost::urls::parse_uri(url);
    if (parsed && ascii_lower(parsed->scheme()) == "ws") {
        std::string host = parsed->host_type() == boost::urls::host_type::ipv6
                               ? parsed->host_ipv6_address().to_string()
                               : std::string(parsed->host());
        if (!is_loopback_host(host)) return fail("plain ws:// is allowed only to a loopback host");
    }
    return ClientRequest{std::move(url), std::move(headers)};
}

// ---------------------------------------------------------------------------------------------------
// Connection state shared by the handle, the read side and the two coroutines.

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

struct WriteJob {
    Message msg;
    rt::oneshot::Sender<Status> reply;
};

struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
    explicit Impl(Strand s) : strand(std::move(s)) {}
    virtual ~Impl() = default;

    Strand strand;
    rt::mpsc::Sender<WriteJob> writer;
    rt::mpsc::Receiver<Message> incoming_rx;  // until the read side is made
    // The end of the read side (strand only). Our own close ends the pending read with "operation
    // aborted" before or after the closing handshake completes; whichever of the reader and the writer
    // learns how the connection ended first reports it, once.
    bool close_sent = false;
    bool end_reported = false;
    rt::mpsc::Sender<Message> end_tx;  // the reader's queue, kept until the end is reported
    std::atomic<int> halves{2};               // handle and read side
    std::shared_ptr<void> keep_alive;

    virtual asio::awaitable<void> read_loop(rt::mpsc::Sender<Message> tx) = 0;
    virtual asio::awaitable<void> write_loop(rt::mpsc::Receiver<WriteJob> rx) = 0;
    // Closes the socket (on the strand).
    virtual void shutdown_socket() = 0;
    // Ends the socket's sending direction (on the strand).
    virtual void shutdown_send() = 0;
    // Closes the socket with a TCP reset (on the strand).
    virtual void reset_socket() = 0;
    virtual void set_read_limit(std::size_t bytes) = 0;

    void release_half() {
        if (halves.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            asio::post(strand, [self = shared_from_this()] { self->shutdown_socket(); });
        }
    }

    // Starts the reader and the writer on the strand.
    void start() {
        auto [wtx, wrx] = rt::mpsc::channel<WriteJob>(16);
        writer = std::move(wtx);
        auto [itx, irx] = rt::mpsc::channel<Message>(kIncomingCapacity);
        incoming_rx = std::move(irx);
        auto self = shared_from_this();
        asio::co_spawn(strand, self->read_loop(std::move(itx)), log_panic{"ws reader"});
        asio::co_spawn(strand, self->write_loop(std::move(wrx)), log_panic{"ws writer"});
    }
};

struct Incoming::Impl {
    rt::mpsc::Receiver<Message> rx;
    std::shared_ptr<WsConnection::Impl> conn;
};

namespace {

Message error_item(const error_code& ec) {
    Message m;
    m.kind = Message::Kind::Error;
    m.data = ec.message();
    const bool lost = ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                      ec == bhttp::error::end_of_stream;
    m.error_code = lost ? "connection_lost" : "connection_error";
    return m;
}

// The head without its Server lines (the status line is kept as it is).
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

// Passes reads and writes through to `Next`, except for the first HTTP head written: that one is
// gathered up to its blank line and written without its Server line. The WebSocket layer adds a Server
// field to its 101 answer after every decorator has run, and the answer is to carry only Upgrade,
// Connection and Sec-WebSocket-Accept.
template <class Next>
class DropServerHeader {
public:
    using executor_type = typename Next::executor_type;

    explicit DropServerHeader(Next&& next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& bufs) {
                if (!armed_) {
                    next_.async_write_some(bufs, std::move(handler));
                    return;
                }
                const std::size_t n = asio::buffer_size(bufs);
                head_ += beast::buffers_to_string(bufs);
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
    bool armed_ = true;
    std::string head_;
};

}  // namespace
}  // namespace kiv::ws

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

namespace kiv::ws {
namespace {

template <class Next>
void teardown(beast::role_type role, DropServerHeader<Next>& s, error_code& ec) {
    using websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, DropServerHeader<Next>& s, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

inline tcp::socket& raw_socket(tcp::socket& s) { return s; }
inline tcp::socket& raw_socket(beast::tcp_stream& s) { return s.socket(); }

template <class Stream>
struct ImplT final : WsConnection::Impl {
    template <class... Args>
    ImplT(Strand s, Args&&... args) : Impl(s), ws(std::forward<Args>(args)...) {}

    websocket::stream<Stream> ws;

    tcp::socket& socket() { return raw_socket(beast::get_lowest_layer(ws)); }

    void set_read_limit(std::size_t bytes) override { ws.read_message_max(bytes); }

    void configure(rt::mpsc::Sender<Message>* notices) {
        ws.auto_fragment(false);
        if (notices) {
            ws.control_callback([tx = *notices](websocket::frame_type kind, beast::string_view payload) mutable {
                if (kind == websocket::frame_type::ping) tx.try_send(Message::ping(std::string(payload)));
                if (kind == websocket::frame_type::pong) tx.try_send(Message::pong(std::string(payload)));
            });
        }
    }

    // The peer's close frame as the read side's last item.
    Message peer_close() const {
        const auto& r = ws.reason();
        Message m;
        m.kind = Message::Kind::Close;
        if (r.code != websocket::close_code::none) m.code = static_cast<std::uint16_t>(r.code);
        m.data = std::string(r.reason.data(), r.reason.size());
        return m;
    }

    // Puts the read side's last item, unless it was put already; then lets go of the queue.
    asio::awaitable<void> report_end(Message m) {
        if (end_reported) co_return;
        end_reported = true;
        auto tx = std::move(end_tx);
        auto sending = tx.send(std::move(m));
        co_await std::move(sending);
    }

    asio::awaitable<void> read_loop(rt::mpsc::Sender<Message> tx) override {
        auto keep = shared_from_this();
        configure(&tx);
        end_tx = tx;
        for (;;) {
            beast::flat_buffer buf;
            auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec == websocket::error::closed) {
                auto reporting = report_end(peer_close());
                co_await std::move(reporting);
                break;
            }
            if (ec == asio::error::operation_aborted && close_sent) {
                // Our close took the read over; the writer reports how the handshake ended.
                break;
            }
            if (ec) {
                auto reporting = report_end(error_item(ec));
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
    }

    asio::awaitable<void> write_loop(rt::mpsc::Receiver<WriteJob> rx) override {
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
                    if (m.data.size() > 125) {
                        ec = websocket::error::bad_control_size;
                        break;
                    }
                    {
                        auto [e] = co_await ws.async_ping(websocket::ping_data(m.data.data(), m.data.data() + m.data.size()),
                                                          asio::as_tuple(asio::use_awaitable));
                        ec = e;
                    }
                    break;
                case Message::Kind::Pong:
                    if (m.data.size() > 125) {
                        ec = websocket::error::bad_control_size;
                        break;
                    }
                    {
                        auto [e] = co_await ws.async_pong(websocket::ping_data(m.data.data(), m.data.data() + m.data.size()),
                                                          asio::as_tuple(asio::use_awaitable));
                        ec = e;
                    }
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
                    Message end = e ? error_item(e) : peer_close();
                    auto reporting = report_end(std::move(end));
                    co_await std::move(reporting);
                    break;
                }
                case Message::Kind::Error:
                    ec = asio::error::invalid_argument;
                    break;
            }
            if (ec) {
                job->reply.send(fail(ec.message()));
            } else {
                job->reply.send(Status{});
            }
        }
    }

    void shutdown_socket() override {
        error_code ec;
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
    }

    void shutdown_send() override {
        error_code ec;
        socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    void reset_socket() override {
        error_code ec;
        socket().set_option(asio::socket_base::linger(true, 0), ec);
        socket().close(ec);
    }
};

using PlainImpl = ImplT<tcp::socket>;
using TlsImpl = ImplT<ssl::stream<tcp::socket>>;
using FrontImpl = ImplT<DropServerHeader<front::FrontStream>>;


struct ConnectState {
    bool timed_out = false;
};


// Connects `sock` to one of `results` in turn, each time bound to `local` first.
asio::awaitable<error_code> connect_from(tcp::socket& sock, const tcp::resolver::results_type& results,
                                         const asio::ip::address& local, const ConnectState& state) {
    error_code last = asio::error::host_not_found;
    for (const auto& entry : results) {
        if (state.timed_out) co_return asio::error::timed_out;
        const auto ep = entry.endpoint();
        if (ep.address().is_v4() != local.is_v4()) continue;
        error_code ec;
        sock.close(ec);
        sock.open(ep.protocol(), ec);
        if (!ec) sock.bind(tcp::endpoint(local, 0), ec);
        if (ec) co_return ec;
        auto [cec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (!cec) co_return error_code{};
        last = cec;
    }
    co_return last;
}

asio::awaitable<std::expected<std::shared_ptr<WsConnection::Impl>, ConnectError>> connect_on_strand(
    Strand strand, ClientRequest request, UrlParts parts, ClientOptions options) {
    const auto timeout = options.timeout;
    using Out = std::expected<std::shared_ptr<WsConnection::Impl>, ConnectError>;
    auto state = std::make_shared<ConnectState>();
    auto resolver = std::make_shared<tcp::resolver>(strand);
    std::shared_ptr<WsConnection::Impl> impl;
    tcp::socket* sock = nullptr;
    std::shared_ptr<ssl::context> ctx;
    if (parts.secure) {
        ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        error_code ec;
        ctx->set_default_verify_paths(ec);
        ctx->set_verify_mode(ssl::verify_peer);
        auto t = std::make_shared<TlsImpl>(strand, strand, *ctx);
        sock = &t->socket();
        impl = t;
    } else {
        auto p = std::make_shared<PlainImpl>(strand, strand);
        sock = &p->socket();
        impl = p;
    }
    auto timer = std::make_shared<asio::steady_timer>(strand, timeout);
    timer->async_wait([state, resolver, impl, sock](error_code ec) {
        if (ec) return;
        state->timed_out = true;
        resolver->cancel();
        error_code ignore;
        sock->close(ignore);
    });
    auto finish = [&](ConnectError e) -> Out {
        timer->cancel();
        if (state->timed_out) {
            e.kind = ConnectError::Kind::Timeout;
            e.message = fmt::format("timed out after {}ms", timeout.count());
            e.http_status.reset();
        }
        return std::unexpected(std::move(e));
    };

    auto [rec, results] = co_await resolver->async_resolve(parts.host, parts.port, asio::as_tuple(asio::use_awaitable));
    if (rec || state->timed_out) co_return finish(ConnectError{ConnectError::Kind::Failed, connect_error_text(rec), {}});
    error_code cec;
    if (options.local_address.empty()) {
        auto [e, ep] = co_await asio::async_connect(*sock, results, asio::as_tuple(asio::use_awaitable));
        cec = e;
    } else {
        error_code bad;
        const auto local = asio::ip::make_address(options.local_address, bad);
        if (bad) co_return finish(ConnectError{ConnectError::Kind::Failed, "local address: " + bad.message(), {}});
        cec = co_await connect_from(*sock, results, local, *state);
    }
    if (cec || state->timed_out) co_return finish(ConnectError{ConnectError::Kind::Failed, connect_error_text(cec), {}});
    error_code nd;
    sock->set_option(tcp::no_delay(true), nd);

    if (parts.secure) {
        auto& t = static_cast<TlsImpl&>(*impl);
        auto& tls = t.ws.next_layer();
        error_code not_ip;
        asio::ip::make_address(parts.host, not_ip);
        if (not_ip) SSL_set_tlsext_host_name(tls.native_handle(), parts.host.c_str());  // no SNI for IP literals
        tls.set_verify_mode(ssl::verify_peer);
        if (options.pinned_sha256.empty()) {
            tls.set_verify_callback(ssl::host_name_verification(parts.host));
        } else {
            // Only the leaf counts: the chain above it is whatever the server sends.
            tls.set_verify_callback([pin = options.pinned_sha256](bool, ssl::verify_context& vc) {
                X509_STORE_CTX* sc = vc.native_handle();
                if (X509_STORE_CTX_get_error_depth(sc) != 0) return true;
                return fingerprint_matches(X509_STORE_CTX_get_current_cert(sc), pin);
            });
        }
        auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (hec || state->timed_out) co_return finish(ConnectError{ConnectError::Kind::Failed, connect_error_text(hec), {}});
        auto r = co_await detail::handshake_ws(t.ws, request, parts);
        if (!r || state->timed_out) co_return finish(r ? ConnectError{} : r.error());
    } else {
        auto& p = static_cast<PlainImpl&>(*impl);
        auto r = co_await detail::handshake_ws(p.ws, request, parts);
        if (!r || state->timed_out) co_return finish(r ? ConnectError{} : r.error());
    }
    timer->cancel();
    impl->keep_alive = ctx;  // the TLS context lives as long as the stream
    impl->start();
    co_return Out(impl);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Public surface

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
    co_return co_await keep->rx.recv();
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

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, ConnectError>> WsConnection::connect(
    ClientRequest request, std::chrono::milliseconds timeout) {
    ClientOptions options;
    options.timeout = timeout;
    return connect(std::move(request), std::move(options));
}

void WsConnection::abort() {
    if (!impl_) return;
    asio::post(impl_->strand, [impl = impl_] { impl->shutdown_socket(); });
}

void WsConnection::half_close() {
    if (!impl_) return;
    asio::post(impl_->strand, [impl = impl_] { impl->shutdown_send(); });
}

void WsConnection::reset() {
    if (!impl_) return;
    asio::post(impl_->strand, [impl = impl_] { impl->reset_socket(); });
}

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, ConnectError>> WsConnection::connect(
    ClientRequest request, ClientOptions options) {
    using Out = std::expected<std::shared_ptr<WsConnection>, ConnectError>;
    auto parts = split_url(request.url);
    if (!parts) co_return std::unexpected(ConnectError{ConnectError::Kind::Failed, parts.error().message(), {}});
    auto ex = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(base_executor(ex));
    auto connecting = rt::run_on(strand, connect_on_strand(strand, std::move(request), std::move(*parts), std::move(options)));
    auto r = co_await std::move(connecting);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Out(std::make_shared<WsConnection>(std::move(*r)));
}

// ---------------------------------------------------------------------------------------------------
// Server side

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

Result<std::shared_ptr<TlsServerConfig>> make_tls_server_config(const std::string& cert_chain_pem,
                                                                const std::string& key_pem) {
    std::shared_ptr<TlsServerConfig> cfg;
    try {
        cfg = std::make_shared<TlsServerConfig>();
    } catch (const std::exception& e) {
        return failf("TLS context: {}", e.what());
    }
    SSL_CTX* h = cfg->ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(h, TLS1_3_VERSION) != 1)
        return fail("TLS protocol versions");
    // TLS 1.2 only with forward secrecy and an AEAD cipher; TLS 1.3 keeps its own (all AEAD) suites.
    if (SSL_CTX_set_cipher_list(h, kTls12Ciphers) != 1) return fail("TLS cipher suites");
    SSL_CTX_set_verify(h, SSL_VERIFY_NONE, nullptr);
    error_code ec;
    cfg->ctx.use_certificate_chain(asio::buffer(cert_chain_pem), ec);
    if (ec) return failf("load certificate chain: {}", ec.message());
    cfg->ctx.use_private_key(asio::buffer(key_pem), ssl::context::pem, ec);
    if (ec) return failf("load private key: {}", ec.message());
    if (SSL_CTX_check_private_key(h) != 1) return fail("certificate and private key do not match");
    return cfg;
}

namespace {

asio::awaitable<Result<std::shared_ptr<WsConnection::Impl>>> accept_upgrade_on_strand(
    std::shared_ptr<front::TlsFront::Impl> from, std::string target, std::string key, ServerOptions options) {
    auto impl = std::make_shared<FrontImpl>(from->strand, std::move(from->stream));
    impl->keep_alive = from->tls;  // the TLS context lives as long as the stream
    from.reset();
    // A normalised request, so that the layer's own accept answers as it does to any valid one.
    bhttp::request<bhttp::string_body> req;
    req.method(bhttp::verb::get);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "localhost");
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, "websocket");
    req.set(bhttp::field::sec_websocket_key, key);
    req.set(bhttp::field::sec_websocket_version, "13");
    impl->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.erase(bhttp::field::server);
        res.set(bhttp::field::connection, "Upgrade");
    }));
    impl->ws.auto_fragment(false);
    impl->ws.read_message_max(options.read_limit);
    auto [ec] = co_await impl->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return failf("accept upgrade: {}", ec.message());
    impl->start();
    co_return std::shared_ptr<WsConnection::Impl>(impl);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WsConnection>>> WsConnection::accept_upgrade(front::TlsFront front,
                                                                                    std::string target,
                                                                                    std::string key,
                                                                                    ServerOptions options) {
    auto from = front::FrontAccess::take(front);
    if (!from) co_return fail("no connection");
    Strand strand = from->strand;
    auto accepting = rt::run_on(strand, accept_upgrade_on_strand(std::move(from), std::move(target), std::move(key), options));
    auto r = co_await std::move(accepting);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::make_shared<WsConnection>(std::move(*r));
}

void WsConnection::set_read_limit(std::size_t bytes) {
    if (!impl_) return;
    asio::post(impl_->strand, [impl = impl_, bytes] { impl->set_read_limit(bytes); });
}


}  // namespace kiv::ws
