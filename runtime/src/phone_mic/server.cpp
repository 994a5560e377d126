// The connection server: TLS, HTTP/1.1 and the phone WebSocket protocol. Every coroutine that touches one
// connection's stream runs on that connection's strand.
#include "phone_mic/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "phone_mic/conn_gate.hpp"
#include "phone_mic/dispatch.hpp"
#include "phone_mic/messages.hpp"
#include "phone_mic/protocol.hpp"
#include "phone_mic/state.hpp"
#include "phone_mic/watch.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"

namespace kiv::phone_mic::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// The head without its Server lines (the status line is kept as it is).
std::string without_server_line(const std::string& head) {
    std::string out;
    std::size_t from = 0;
    bool first = true;
    while (from < head.size()) {
        std::size_t eol = head.find("\r\n", from);
        std::size_t next = eol == std::string::npos ? head.size() : eol + 2;
        std::string_view line(head.data() + from, next - from);
        if (first || !messages::iequals(line.substr(0, std::min<std::size_t>(line.size(), 7)), "server:"))
            out.append(line);
        first = false;
        from = next;
    }
    return out;
}

// Passes reads and writes through to `Next`, except for the first HTTP head written: that one is
// gathered up to its blank line and written without its Server line. The WebSocket library adds a
// Server field to its 101 answer after every decorator has run, and the answer carries only Upgrade,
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
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& bufs) {
                if (!armed_) {
                    next_.async_write_some(bufs, std::move(handler));
                    return;
                }
                const std::size_t n = asio::buffer_size(bufs);
                head_ += beast::buffers_to_string(bufs);
                if (head_.find("\r\n\r\n") == std::string::npos) {
                    auto ex = asio::get_associated_executor(handler, next_.get_executor());
                    asio::post(ex, [h = std::move(handler), n]() mutable { h(beast::error_code{}, n); });
                    return;
                }
                armed_ = false;
                auto out = std::make_shared<std::string>(without_server_line(head_));
                head_.clear();
                head_.shrink_to_fit();
                asio::async_write(next_, asio::buffer(*out),
                                  [h = std::move(handler), out, n](beast::error_code ec, std::size_t) mutable {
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

template <class Next>
void teardown(beast::role_type role, DropServerHeader<Next>& s, beast::error_code& ec) {
    using websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, DropServerHeader<Next>& s, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

using Ws = websocket::stream<DropServerHeader<TlsStream>>;
using Strand = asio::strand<asio::io_context::executor_type>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct BoundListener {
    explicit BoundListener(Strand s) : acceptor(s) {}
    tcp::acceptor acceptor;
};

Result<std::shared_ptr<BoundListener>> bind(std::uint16_t port) {
    rt::Runtime* runtime = rt::current();
    if (!runtime) return fail("no runtime");
    auto l = std::make_shared<BoundListener>(asio::make_strand(runtime->executor()));
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::any(), port);
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    return l;
}

std::uint16_t local_port(const BoundListener& l) {
    boost::system::error_code ec;
    auto ep = l.acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

namespace {

bool stop_fired(const rt::watch::Receiver<bool>& rx) { return rx.borrow() || !rx.has_writer(); }

asio::awaitable<void> wait_stopped(rt::watch::Receiver<bool> rx) {
    auto fired = [](const bool& v) { return v; };
    auto wait = rx.wait_for(fired);
    co_await std::move(wait);  // nullopt: the sender is gone, which counts as fired too
}

// Runs `on_stop` on the strand the watcher was started on once the stop signal fires, unless cancelled.
class StopWatch {
public:
    template <typename Executor>
    StopWatch(const Executor& strand, rt::watch::Receiver<bool> rx, std::function<void()> on_stop)
        : sig_(std::make_shared<asio::cancellation_signal>()), armed_(std::make_shared<bool>(true)) {
        asio::co_spawn(strand, run(std::move(rx), std::move(on_stop), sig_, armed_),
                       asio::bind_cancellation_slot(sig_->slot(), asio::detached));
    }
    StopWatch(const StopWatch&) = delete;
    ~StopWatch() { cancel(); }
    // Call on the watcher's strand.
    void cancel() {
        if (!sig_) return;
        *armed_ = false;
        sig_->emit(asio::cancellation_type::terminal);
        sig_.reset();
    }

private:
    static asio::awaitable<void> run(rt::watch::Receiver<bool> rx, std::function<void()> on_stop,
                                     std::shared_ptr<asio::cancellation_signal> keep, std::shared_ptr<bool> armed) {
        try {
            co_await wait_stopped(std::move(rx));
        } catch (...) {
            co_return;
        }
        if (*armed) on_stop();
    }
    std::shared_ptr<asio::cancellation_signal> sig_;
    std::shared_ptr<bool> armed_;
};

// ---------------------------------------------------------------------------------------------------
// Phone protocol

struct LoopEvent {
    enum class Kind { Text, Binary, Activity, Closed, Kick, Stop } kind = Kind::Closed;
    std::string data;
};

asio::awaitable<void> reader_task(std::shared_ptr<Ws> ws, rt::mpsc::Sender<LoopEvent> tx) {
    ws->control_callback([tx](websocket::frame_type, beast::string_view) mutable {
        tx.try_send(LoopEvent{LoopEvent::Kind::Activity, {}});
    });
    for (;;) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws->async_read(buf, tuple_awaitable);
        if (ec) break;
        LoopEvent ev{ws->got_text() ? LoopEvent::Kind::Text : LoopEvent::Kind::Binary, beast::buffers_to_string(buf.data())};
        tx.try_send(std::move(ev));
    }
    ws->control_callback();
    tx.try_send(LoopEvent{LoopEvent::Kind::Closed, {}});
}

// Counts a running writer in `Shared::open_writers` for as long as it lives.
class OpenWriter {
public:
    explicit OpenWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { shared_->open_writers.fetch_add(1); }
    OpenWriter(OpenWriter&& o) noexcept : shared_(std::move(o.shared_)) {}
    OpenWriter(const OpenWriter&) = delete;
    OpenWriter& operator=(const OpenWriter&) = delete;
    OpenWriter& operator=(OpenWriter&&) = delete;
    ~OpenWriter() {
        if (shared_) shared_->open_writers.fetch_sub(1);
    }

private:
    std::shared_ptr<Shared> shared_;
};

asio::awaitable<void> writer_task(std::shared_ptr<Ws> ws, rt::mpsc::Receiver<Outbound> rx, Duration ping_interval,
                                  rt::oneshot::Sender<bool> done, OpenWriter open) {
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now();
    ws->text(true);
    for (;;) {
        auto now = Clock::now();
        if (now >= next_tick) {
            auto [ec] = co_await ws->async_ping({}, tuple_awaitable);
            if (ec) break;
            next_tick += ping_interval;
            if (next_tick <= Clock::now()) next_tick = Clock::now() + ping_interval;
            continue;
        }
        auto item = co_await rt::with_timeout(next_tick - now, rx.recv());
        if (!item) continue;  // tick
        if (!*item) {         // no sending end left
            auto [ec] = co_await ws->async_close(websocket::close_reason{}, tuple_awaitable);
            (void)ec;
            break;
        }
        Outbound o = std::move(**item);
        if (o.kind == Outbound::Kind::Close) {
            auto [ec] = co_await ws->async_close(websocket::close_reason(o.code), tuple_awaitable);
            (void)ec;
            break;
        }
        auto [ec, n] = co_await ws->async_write(asio::buffer(o.text), tuple_awaitable);
        if (ec) break;
    }
    rx.close();
    done.send(true);
}

void queue_json(rt::mpsc::Sender<Outbound>& out, const json& msg) {
    out.try_send(Outbound{Outbound::Kind::Text, event_line_text(msg), 0});
}

void fail_conn(rt::mpsc::Sender<Outbound>& out, const char* code, std::uint16_t close_code) {
    queue_json(out, json{{"code", code}, {"type", "error"}});
    out.try_send(Outbound{Outbound::Kind::Close, {}, close_code});
}

capture_state::StartReply capture_error_code(const std::optional<std::string>& code) {
    if (code && *code == "mic_denied") return capture_state::StartReply::MicDenied;
    if (code && *code == "busy") return capture_state::StartReply::Busy;
    return capture_state::StartReply::Unavailable;
}

void handle_text(Shared& shared, const std::string& device_id, std::uint64_t conn_id, rt::mpsc::Sender<Outbound>& out,
                 std::string_view text) {
    using K = messages::PhoneMessage::Kind;
    auto m = messages::parse_message(text);
    switch (m.kind) {
        case K::BadMessage:
        case K::Greeting: queue_json(out, json{{"code", "bad_message"}, {"type", "error"}}); break;
        case K::Error: log_area("phone-mic", "device {} reported error {}", device_id, m.code.value_or("?")); break;
        case K::Availability: shared.on_availability(device_id, conn_id, m.available, m.reason); break;
        case K::Start: shared.on_start(device_id, conn_id, m.capture_id, m.codec); break;
        case K::StartInvalid:
            queue_json(out, json{{"captureId", m.capture_id}, {"code", "start_failed"}, {"type", "capture_error"}});
            break;
        case K::Stop: shared.on_stop(device_id, conn_id, m.capture_id); break;
        case K::Cancel: shared.on_cancel(device_id, conn_id, m.capture_id, m.reason); break;
        case K::CaptureError: {
            auto in = shared.lock();
            if (conn_with_id(*in, device_id, conn_id))
                shared.cancel_with_error(*in, device_id, m.capture_id, std::nullopt, capture_error_code(m.code));
            break;
        }
    }
}

asio::awaitable<void> run_websocket(std::shared_ptr<Ws> ws, std::shared_ptr<Shared> shared,
                                    rt::watch::Receiver<bool> stop, std::string peer) {
    using Clock = std::chrono::steady_clock;
    using K = LoopEvent::Kind;
    auto strand = co_await asio::this_coro::executor;
    const Options& opt = shared->options;

    // 1. Writer, outbound queue, mailbox of this task.
    auto [out, out_rx] = rt::mpsc::unbounded_channel<Outbound>();
    auto [done_tx, done_rx] = rt::oneshot::channel<bool>();
    asio::co_spawn(strand, writer_task(ws, std::move(out_rx), opt.ping_interval, std::move(done_tx), OpenWriter(shared)),
                   asio::detached);
    auto [mail_tx, mailbox] = rt::mpsc::unbounded_channel<LoopEvent>();
    asio::co_spawn(strand, reader_task(ws, mail_tx), asio::detached);
    bool reader_done = false;
    std::optional<std::string> device_id;
    std::uint64_t conn_id = 0;
    {
        auto stop_tx = mail_tx;
        StopWatch stop_watch(strand, stop, [stop_tx]() mutable { stop_tx.try_send(LoopEvent{K::Stop, {}}); });

        do {
            // 2. Blocked address.
            if (shared->is_rate_limited(peer)) {
                fail_conn(out, "rate_limited", 4429);
                break;
            }
            // 3. Hello.
            std::string nonce = protocol::b64_encode(protocol::random_bytes(32));
            queue_json(out, shared->hello(nonce));
            // 4. First message; pings and pongs do not renew the time-out.
            auto deadline = Clock::now() + opt.handshake_timeout;
            std::optional<LoopEvent> first;
            bool timed_out = false;
            for (;;) {
                auto now = Clock::now();
                if (now >= deadline) {
                    timed_out = true;
                    break;
                }
                auto ev = co_await rt::with_timeout(deadline - now, mailbox.recv());
                if (!ev) {
                    timed_out = true;
                    break;
                }
                if (!*ev) break;
                if ((*ev)->kind == K::Activity) continue;
                first = std::move(**ev);
                break;
            }
            if (timed_out) {
                out.try_send(Outbound{Outbound::Kind::Close, {}, 4400});
                break;
            }
            if (!first) break;
            if (first->kind == K::Stop) {
                out.try_send(Outbound{Outbound::Kind::Close, {}, 1001});
                break;
            }
            if (first->kind == K::Closed) reader_done = true;
            if (first->kind != K::Text) {
                fail_conn(out, "bad_message", 4400);
                break;
            }
            // 5-7. Judge the message, pair or authenticate.
            auto m = messages::judge_first(first->data);
            using FK = messages::FirstMessage::Kind;
            if (m.kind == FK::UnsupportedVersion) {
                fail_conn(out, "unsupported_version", 4426);
                break;
            }
            if (m.kind == FK::BadMessage) {
                fail_conn(out, "bad_message", 4400);
                break;
            }
            std::vector<json> replies;
            std::string id;
            if (m.kind == FK::Pair) {
                auto paired = shared->try_pair(peer, m.code, m.device_name, m.device_model);
                if (!paired) {
                    fail_conn(out, paired.error().c_str(), paired.error() == "rate_limited" ? 4429 : 4401);
                    break;
                }
                id = paired->device_id;
                replies.push_back(json{{"type", "paired"}, {"deviceId", id}, {"deviceKey", protocol::b64_encode(paired->key)}});
                auto in = shared->lock();
                replies.push_back(json{{"type", "ready"}, {"deviceName", m.device_name},
                                       {"revokedWatchIds", shared->revoked_watch_ids(*in)}});
            } else {
                auto name = shared->try_auth(peer, m.device_id, nonce, m.mac);
                if (!name) {
                    const std::string& code = name.error();
                    fail_conn(out, code.c_str(), code == "rate_limited" ? 4429 : code == "device_revoked" ? 4403 : 4401);
                    break;
                }
                id = m.device_id;
                auto in = shared->lock();
                replies.push_back(json{{"type", "ready"}, {"deviceName", *name},
                                       {"revokedWatchIds", shared->revoked_watch_ids(*in)}});
            }
            // 8. Registration.
            auto kick_tx = mail_tx;
            auto registered = shared->register_conn(id, out, [kick_tx]() mutable { kick_tx.try_send(LoopEvent{K::Kick, {}}); },
                                                    std::move(replies));
            if (!registered) {
                fail_conn(out, "device_revoked", 4403);
                break;
            }
            device_id = id;
            conn_id = *registered;
            ws->read_message_max(messages::kMessageMax);
            log_area("phone-mic", "device {} ready from {}", id, peer);

            // 9. Message loop.
            DecoderSlot slot;
            std::uint64_t undecodable = 0;
            for (;;) {
                auto ev = co_await rt::with_timeout(opt.read_timeout, mailbox.recv());
                if (!ev) {
                    shared->connection_closed(id, conn_id, "timeout");
                    break;
                }
                if (!*ev) break;
                LoopEvent e = std::move(**ev);
                if (e.kind == K::Text) {
                    handle_text(*shared, id, conn_id, out, e.data);
                } else if (e.kind == K::Binary) {
                    auto cap = shared->streaming_capture(id, conn_id);
                    if (!cap) continue;
                    PhoneFrame frame = decode_frame(cap->second, protocol::as_bytes(e.data), cap->first, slot, undecodable);
                    shared->deliver_frame(id, conn_id, cap->first, std::move(frame));
                } else if (e.kind == K::Activity) {
                    continue;
                } else if (e.kind == K::Closed) {
                    reader_done = true;
                    shared->connection_closed(id, conn_id, "disconnected");
                    break;
                } else {
                    break;  // kicked (the kicker queued the close) or stopped (the stop path kicks)
                }
            }
        } while (false);
        stop_watch.cancel();
    }

    // Closing.
    { auto released = std::move(out); }  // this task's sending end of the outbound queue
    co_await rt::with_timeout(std::chrono::seconds(1), done_rx.recv());
    auto drain_until = Clock::now() + std::chrono::seconds(1);
    while (!reader_done) {
        auto now = Clock::now();
        if (now >= drain_until) break;
        auto ev = co_await rt::with_timeout(drain_until - now, mailbox.recv());
        if (!ev) break;
        if (!*ev || (*ev)->kind == K::Closed) reader_done = true;
    }
    if (!reader_done) {
        boost::system::error_code ec;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*ws).socket().close(ec);
    }
}

// ---------------------------------------------------------------------------------------------------
// HTTP connection

std::optional<std::string_view> first_header(const bhttp::request<bhttp::string_body>& req, bhttp::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// Largest request body the listener reads: an audio chunk of three frames of at most 65535 bytes each.
constexpr std::uint64_t kMaxBody = 3 * (2 + 65535);
// Largest body read and dropped before a 404 or 405 answer; a longer one closes the connection.
constexpr std::uint64_t kDrainLimit = 16384;
constexpr auto kLinger = std::chrono::seconds(2);

bool status_has_body(unsigned status) { return status / 100 != 1 && status != 204 && status != 304; }

// Writes one whole response; false when the connection broke. (The response is taken by value: the
// coroutine outlives a temporary argument.)
asio::awaitable<bool> write_response(TlsStream& stream, http::Response res, unsigned version, bool keep_alive,
                                     const Options& opt) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
    if (!res.content_type.empty()) out.set(bhttp::field::content_type, res.content_type);
    for (const auto& [name, value] : res.headers) out.insert(name, value);
    out.keep_alive(keep_alive);
    if (status_has_body(res.status)) {
        out.body() = std::move(res.body);
        out.prepare_payload();
    }
    beast::get_lowest_layer(stream).expires_after(opt.handshake_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream, out, tuple_awaitable);
    beast::get_lowest_layer(stream).expires_never();
    co_return !ec;
}

// Writes the head of a streamed reply in chunked encoding, then each piece as one chunk until the stream
// ends; the connection closes afterwards. While the stream runs, a peek at the socket notices a client
// that goes away (or sends anything), which ends the stream.
asio::awaitable<void> write_stream(TlsStream& stream, watch::Reply& reply, unsigned version, const Options& opt) {
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(reply.response.status), version};
    if (!reply.response.content_type.empty()) out.set(bhttp::field::content_type, reply.response.content_type);
    for (const auto& [name, value] : reply.response.headers) out.insert(name, value);
    out.keep_alive(false);
    out.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    beast::get_lowest_layer(stream).expires_after(opt.handshake_timeout);
    auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, tuple_awaitable);
    if (hec) co_return;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto peeked = std::make_shared<char>(0);
    beast::get_lowest_layer(stream).socket().async_receive(
        asio::buffer(peeked.get(), 1), tcp::socket::message_peek,
        [gone, peeked](boost::system::error_code ec, std::size_t) {
            if (ec != asio::error::operation_aborted) gone->store(true);
        });
    for (;;) {
        beast::get_lowest_layer(stream).expires_never();
        auto next = reply.stream->next(*gone);
        std::optional<std::string> piece = co_await std::move(next);
        beast::get_lowest_layer(stream).expires_after(opt.handshake_timeout);
        if (!piece) break;
        auto [cec, cn] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(*piece)), tuple_awaitable);
        if (cec) co_return;
    }
    if (!gone->load()) {
        auto [lec, ln] = co_await asio::async_write(stream, bhttp::make_chunk_last(), tuple_awaitable);
        (void)lec;
    }
    beast::get_lowest_layer(stream).expires_never();
}

// Reads and drops what the client still sends, until it closes or `kLinger` passes, so that the answer
// to a request whose body was left unread reaches it before the connection is closed.
asio::awaitable<void> linger(TlsStream& stream) {
    beast::get_lowest_layer(stream).expires_after(kLinger);
    std::vector<char> sink(16 * 1024);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (ec) break;
    }
}

// One request of the watch API, its head already read: the body as the route wants it, the router's
// reply, written whole or streamed. False when the connection is to end.
asio::awaitable<bool> serve_watch(TlsStream& stream, beast::flat_buffer& buffer,
                                  bhttp::request_parser<bhttp::string_body>& parser, const watch::Router& router,
                                  const Options& opt) {
    auto& head = parser.get();
    http::HeaderList fields;
    for (const auto& f : head) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    http::Request req = http::make_request(head.method_string(), head.target(), std::move(fields));
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    const bool expect_continue = http::iequals(messages::trim_ows(head[bhttp::field::expect]), "100-continue");

    watch::RoutePlan plan = router.plan(req.method, req.path);
    std::optional<http::Response> early;
    if (plan.kind == watch::RoutePlan::Kind::NotFound) {
        early = http::Response::empty(404);
    } else if (plan.kind == watch::RoutePlan::Kind::MethodNotAllowed) {
        early = http::Response::empty(405).with_header("Allow", plan.allow);
    }
    const std::uint64_t limit = early ? kDrainLimit : plan.limit;
    bool over_limit = false;
    if (!parser.is_done()) {
        auto length = parser.content_length();
        if (length && *length > limit) {
            over_limit = true;
        } else {
            if (expect_continue && !early) {
                bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
                beast::get_lowest_layer(stream).expires_after(opt.handshake_timeout);
                auto [cec, cn] = co_await bhttp::async_write(stream, cont, tuple_awaitable);
                if (cec) co_return false;
            }
            parser.body_limit(limit);
            beast::get_lowest_layer(stream).expires_after(opt.handshake_timeout);
            auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
            beast::get_lowest_layer(stream).expires_never();
            if (bec == bhttp::error::body_limit)
                over_limit = true;
            else if (bec)
                co_return false;
        }
    }
    if (over_limit) {
        keep_alive = false;
        // A JSON route gets no body, which its handler refuses like any unreadable one.
        if (!early && plan.body == watch::BodyRule::Raw)
            early = http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
    } else if (!early && plan.body != watch::BodyRule::Ignore) {
        req.body = std::move(parser.get().body());
    }

    watch::Reply reply;
    if (early) {
        reply.response = std::move(*early);
    } else {
        auto handled = router.handle(std::move(req));
        reply = co_await std::move(handled);
    }
    bool written = false;
    if (reply.stream) {
        auto streamed = write_stream(stream, reply, version, opt);
        co_await std::move(streamed);
        keep_alive = false;
    } else {
        auto whole = write_response(stream, std::move(reply.response), version, keep_alive, opt);
        written = co_await std::move(whole);
    }
    reply.stream.reset();  // ends the feed
    if (written && !keep_alive && over_limit) {
        auto drained = linger(stream);
        co_await std::move(drained);
    }
    co_return written && keep_alive;
}

asio::awaitable<void> handle_connection(tcp::socket sock, std::string peer, std::shared_ptr<ssl::context> tls,
                                        std::shared_ptr<Shared> shared, rt::watch::Receiver<bool> stop,
                                        std::unique_ptr<ConnGate::Ticket> ticket) {
    // `ticket` holds this connection's place under the listener's limits until the task ends.
    auto strand = co_await asio::this_coro::executor;
    const Options& opt = shared->options;
    std::shared_ptr<TlsStream> stream;
    try {
        stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(sock)), *tls);
    } catch (...) {
        co_return;
    }
    auto alive = std::make_shared<bool>(true);
    StopWatch stop_watch(strand, stop, [stream, alive] {
        if (*alive) beast::get_lowest_layer(*stream).close();
    });

    beast::get_lowest_layer(*stream).expires_after(opt.handshake_timeout);
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, tuple_awaitable);
    if (hec) co_return;

    watch::Router router(shared, peer);
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);  // the limit depends on the route: checked once the head is read
        beast::get_lowest_layer(*stream).expires_after(opt.handshake_timeout);
        auto [ec, n] = co_await bhttp::async_read_header(*stream, buffer, parser, tuple_awaitable);
        if (ec) co_return;
        beast::get_lowest_layer(*stream).expires_never();
        std::string_view target(parser.get().target().data(), parser.get().target().size());
        const std::string path(target.substr(0, target.find('?')));  // outlives the parser's message

        if (path.size() >= 10 && path.starts_with("/v1/watch/")) {
            auto served = serve_watch(*stream, buffer, parser, router, opt);
            if (!co_await std::move(served)) co_return;
            continue;
        }

        // The head was read without a limit, and the parser compares a Content-Length with its limit only
        // while it reads the head, so a declared length is checked here; chunks are checked as they come.
        if (auto length = parser.content_length(); length && *length > kMaxBody) co_return;
        parser.body_limit(kMaxBody);
        beast::get_lowest_layer(*stream).expires_after(opt.handshake_timeout);
        auto [bec, bn] = co_await bhttp::async_read(*stream, buffer, parser, tuple_awaitable);
        if (bec) co_return;
        beast::get_lowest_layer(*stream).expires_never();
        auto req = parser.release();

        unsigned status = 404;
        http::HeaderList fields;
        for (const auto& f : req) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        const Destination to = dispatch(std::string_view(req.method_string().data(), req.method_string().size()), path, fields);
        if (to == Destination::Upgrade || to == Destination::BadUpgrade) {
            auto key = first_header(req, bhttp::field::sec_websocket_key);
            if (to == Destination::Upgrade) {
                // The request passed the checks above; hand the library a normalised copy so its own
                // accept answers 101 the same way.
                bhttp::request<bhttp::string_body> accepted;
                accepted.method(bhttp::verb::get);
                accepted.target(req.target());
                accepted.version(11);
                accepted.set(bhttp::field::host, "kiv-phone-mic");
                accepted.set(bhttp::field::connection, "Upgrade");
                accepted.set(bhttp::field::upgrade, "websocket");
                accepted.set(bhttp::field::sec_websocket_key, std::string(messages::trim_ows(*key)));
                accepted.set(bhttp::field::sec_websocket_version, "13");
                *alive = false;
                stop_watch.cancel();
                auto ws = std::make_shared<Ws>(std::move(*stream));
                ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
                    res.erase(bhttp::field::server);
                    res.set(bhttp::field::connection, "Upgrade");
                }));
                ws->auto_fragment(false);
                ws->read_message_max(messages::kGreetingMessageMax);
                auto [aec] = co_await ws->async_accept(accepted, tuple_awaitable);
                if (aec) co_return;
                co_await run_websocket(std::move(ws), shared, stop, peer);
                co_return;
            }
            status = 400;
        }
        auto written = write_response(*stream, http::Response::empty(status), req.version(), req.keep_alive(), opt);
        if (!co_await std::move(written) || !req.keep_alive()) co_return;
    }
}

constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1000);

asio::awaitable<void> accept_loop(std::shared_ptr<BoundListener> listener, std::shared_ptr<ssl::context> tls,
                                  std::shared_ptr<Shared> shared, rt::watch::Receiver<bool> stop) {
    auto strand = co_await asio::this_coro::executor;
    StopWatch stop_watch(strand, stop, [listener] {
        boost::system::error_code ec;
        listener->acceptor.close(ec);
    });
    rt::Runtime* runtime = rt::current();
    if (!runtime) co_return;
    auto io_ex = runtime->executor();
    const Options& opt = shared->options;
    auto gate = std::make_shared<ConnGate>(
        ConnGate::Limits{opt.max_connections_per_address, opt.max_connections, opt.descriptor_reserve});
    // Accept errors (out of descriptors, above all) pause the loop, longer each time in a row, and only
    // the first of a row is logged.
    auto pause = kAcceptPause;
    bool failing = false;
    for (;;) {
        if (stop_fired(stop)) co_return;
        tcp::socket sock(asio::make_strand(io_ex));
        auto [ec] = co_await listener->acceptor.async_accept(sock, tuple_awaitable);
        if (ec) {
            if (stop_fired(stop) || !listener->acceptor.is_open()) co_return;
            if (!failing) log_area("phone-mic", "accept failed: {}", ec.message());
            failing = true;
            co_await rt::sleep(pause);
            pause = std::min(pause * 2, kAcceptPauseMax);
            continue;
        }
        boost::system::error_code ig;
        auto ep = sock.remote_endpoint(ig);
        std::string peer = ig ? std::string("0.0.0.0") : ep.address().to_string();
        std::unique_ptr<ConnGate::Ticket> ticket;
        auto refusal = gate->admit(sock.native_handle(), peer, ticket);
        if (refusal != ConnGate::Refusal::None) {
            sock.close(ig);
            if (refusal == ConnGate::Refusal::Descriptor) co_await rt::sleep(kAcceptPause);
            continue;
        }
        failing = false;
        pause = kAcceptPause;
        sock.set_option(tcp::no_delay(true), ig);
        auto conn_ex = sock.get_executor();
        asio::co_spawn(conn_ex, handle_connection(std::move(sock), std::move(peer), tls, shared, stop, std::move(ticket)),
                       [](std::exception_ptr e) {
                           if (e) rt::detail::log_task_panic("phone-mic connection", e);
                       });
    }
}

}  // namespace

void spawn_accept_loop(std::shared_ptr<BoundListener> listener, std::shared_ptr<ssl::context> tls,
                       std::shared_ptr<Shared> shared, rt::watch::Receiver<bool> stop) {
    auto ex = listener->acceptor.get_executor();
    asio::co_spawn(ex, accept_loop(listener, std::move(tls), std::move(shared), std::move(stop)),
                   [](std::exception_ptr e) {
                       if (e) rt::detail::log_task_panic("phone-mic accept loop", e);
                   });
}

}  // namespace kiv::phone_mic::server
