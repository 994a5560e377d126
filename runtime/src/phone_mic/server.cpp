// The connection front of the listener: accepting under the connection limits, TLS, HTTP/1.1 request
// heads, and dispatch to the watch API or to the phone's WebSocket upgrade. Every coroutine that touches
// one connection runs on that connection's strand.
#include "phone_mic/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "phone_mic/conn_gate.hpp"
#include "phone_mic/dispatch.hpp"
#include "phone_mic/messages.hpp"
#include "phone_mic/phone_conn.hpp"
#include "phone_mic/state.hpp"
#include "phone_mic/stop_watch.hpp"
#include "phone_mic/watch.hpp"
#include "support/log.hpp"
#include "support/tls_front.hpp"
#include "support/ws_connection.hpp"

namespace kiv::phone_mic::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct BoundListener {
    explicit BoundListener(Strand s) : acceptor(s) {}
    tcp::acceptor acceptor;
};

Result<std::shared_ptr<BoundListener>> bind(std::uint16_t port) {
    rt::Runtime* runtime = rt::current();
    if (!runtime) return fail("no runtime");
    // The listener and its connections run on the lane: an idle phone's pings then wake one thread.
    auto l = std::make_shared<BoundListener>(asio::make_strand(runtime->lane_executor()));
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

// Largest request body the listener reads: an audio chunk of three frames of at most 65535 bytes each.
constexpr std::uint64_t kMaxBody = 3 * (2 + 65535);
// Largest body read and dropped before a 404 or 405 answer; a longer one closes the connection.
constexpr std::uint64_t kDrainLimit = 16384;
constexpr auto kLinger = std::chrono::seconds(2);
// How long a connection may go on without authenticating as a paired phone or watch, keep-alive
// requests included.
constexpr auto kUnauthenticatedLife = std::chrono::seconds(10);

// Writes the head of a streamed reply, then each piece as one chunk until the stream ends; the
// connection closes afterwards. While the stream runs, a client that goes away (or sends anything)
// ends the stream.
asio::awaitable<void> write_stream(front::TlsFront& conn, http::Response& reply, unsigned version, const Options& opt) {
    auto head = conn.write_stream_head(reply, version, opt.handshake_timeout);
    if (!co_await std::move(head)) co_return;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    conn.notice_peer_activity(gone);
    for (;;) {
        auto next = reply.stream->next(*gone);
        std::optional<std::string> piece = co_await std::move(next);
        if (!piece) break;
        auto chunk = conn.write_chunk(*piece, opt.handshake_timeout);
        if (!co_await std::move(chunk)) co_return;
    }
    if (!gone->load()) {
        auto last = conn.write_last_chunk(opt.handshake_timeout);
        co_await std::move(last);
    }
}

// One request of the watch API, its head already read: the body as the route wants it, the route's
// reply, written whole or streamed. False when the connection is to end.
asio::awaitable<bool> serve_watch(front::TlsFront& conn, const front::RequestHead& head, const http::Router& router,
                                  Shared& shared, const std::string& peer, const Options& opt, ConnGate::Ticket& ticket) {
    http::Request req = http::make_request(head.method, head.target, head.headers);
    req.peer = peer;
    const unsigned version = head.version;
    bool keep_alive = head.keep_alive;
    const bool expect_continue =
        http::iequals(trim_ows(head.header("Expect").value_or(std::string_view{})), "100-continue");

    const http::Router::Path* entry = router.match(req.path);
    const http::Router::Route* route = entry ? http::Router::find_route(*entry, req.method) : nullptr;
    std::optional<http::Response> early;
    if (!entry) {
        early = http::Response::empty(404);
    } else if (!route) {
        early = http::Response::empty(405).with_header("Allow", http::Router::allow_header(*entry));
    }
    const bool bad_segment = route && !http::Router::bind_params(*entry, req.path, req.params);
    const std::uint64_t limit = early ? kDrainLimit : route->body_limit;
    bool over_limit = false;
    std::string body;
    if (head.body_follows) {
        if (head.content_length && *head.content_length > limit) {
            over_limit = true;
        } else {
            if (expect_continue && !early) {
                auto cont = conn.write_continue(opt.handshake_timeout);
                if (!co_await std::move(cont)) co_return false;
            }
            auto reading = conn.read_body(limit, opt.handshake_timeout);
            front::Body b = co_await std::move(reading);
            if (b.kind == front::Body::Kind::OverLimit)
                over_limit = true;
            else if (b.kind == front::Body::Kind::Failed)
                co_return false;
            else
                body = std::move(b.data);
        }
    }
    if (over_limit) {
        keep_alive = false;
        // A RawOrEmpty route gets no body, which its handler refuses like any unreadable one.
        if (!early && route->body == http::BodyKind::Raw)
            early = http::payload_too_large();
    } else if (!early && route->body != http::BodyKind::None) {
        req.body = std::move(body);
    }
    if (!early && bad_segment) early = http::invalid_path_segment();

    http::Response reply;
    if (early) {
        reply = std::move(*early);
    } else {
        const bool proven = ticket.is_authenticated();
        std::optional<std::string> authorization;
        if (!proven) authorization = std::string(req.header("authorization").value_or(std::string_view{}));
        const bool connect = req.path == "/v1/watch/connect";
        auto handled = route->handler(std::move(req));
        reply = co_await std::move(handled);
        // A watch that connected, or that showed a live session token, keeps its place.
        if (!proven && ((connect && reply.status == 200) || watch::holds_session(shared, *authorization)))
            ticket.authenticated();
    }
    bool written = false;
    if (reply.stream) {
        auto streamed = write_stream(conn, reply, version, opt);
        co_await std::move(streamed);
        keep_alive = false;
    } else {
        auto whole = conn.write_response(std::move(reply), version, keep_alive, opt.handshake_timeout);
        written = co_await std::move(whole);
    }
    reply.stream.reset();  // ends the feed
    if (written && !keep_alive && over_limit) {
        // Drop what the client still sends, so that the answer reaches it before the connection closes.
        auto drained = conn.linger(kLinger);
        co_await std::move(drained);
    }
    co_return written && keep_alive;
}

asio::awaitable<void> handle_connection(front::TlsFront conn, std::string peer, std::shared_ptr<Shared> shared,
                                        std::shared_ptr<const http::Router> router, rt::watch::Receiver<bool> stop,
                                        std::unique_ptr<ConnGate::Ticket> ticket) {
    // `ticket` holds this connection's place under the listener's limits until the task ends.
    auto strand = co_await asio::this_coro::executor;
    const Options& opt = shared->options;
    // Destroyed before `conn`, and cancelled before the front is handed over.
    StopWatch stop_watch(strand, stop, [&conn] { conn.close(); });
    ticket->on_give_way(conn.closer());

    auto shaking = conn.handshake(opt.handshake_timeout);
    if (!co_await std::move(shaking)) co_return;

    for (;;) {
        // A connection that has not authenticated ends at its life's end, whatever it still asks.
        auto wait = std::chrono::duration_cast<front::Timeout>(opt.handshake_timeout);
        if (!ticket->is_authenticated()) {
            const auto left = ticket->admitted() + kUnauthenticatedLife - ConnGate::Clock::now();
            if (left <= front::Timeout::zero()) co_return;
            wait = std::min(wait, std::chrono::duration_cast<front::Timeout>(left));
        }
        auto reading = conn.read_head(wait);
        auto head = co_await std::move(reading);
        if (!head) co_return;
        std::string_view target(head->target);
        const std::string path(target.substr(0, target.find('?')));

        const Destination to = dispatch(head->method, path, head->headers);
        if (to == Destination::Watch) {
            auto served = serve_watch(conn, *head, *router, *shared, peer, opt, *ticket);
            if (!co_await std::move(served)) co_return;
            continue;
        }

        auto body = conn.read_body(kMaxBody, opt.handshake_timeout);
        if ((co_await std::move(body)).kind != front::Body::Kind::Read) co_return;

        unsigned status = 404;
        if (to == Destination::Upgrade) {
            std::string key(trim_ows(head->header("Sec-WebSocket-Key").value_or(std::string_view{})));
            stop_watch.cancel();
            auto accepting = ws::WsConnection::accept_upgrade(std::move(conn), head->target, std::move(key),
                                                              ws::ServerOptions{messages::kGreetingMessageMax});
            auto upgraded = co_await std::move(accepting);
            if (!upgraded) co_return;
            // Until the phone authenticates, the connection gives way like any other.
            std::weak_ptr<ws::WsConnection> ws = *upgraded;
            ticket->on_give_way([ws] {
                if (auto c = ws.lock()) c->abort();
            });
            ConnGate::Ticket* place = ticket.get();
            auto running = run_phone(std::move(*upgraded), shared, stop, peer, [place] { place->authenticated(); });
            co_await std::move(running);
            co_return;
        }
        if (to == Destination::BadUpgrade) status = 400;
        auto written = conn.write_response(http::Response::empty(status), head->version, head->keep_alive,
                                           opt.handshake_timeout);
        if (!co_await std::move(written) || !head->keep_alive) co_return;
    }
}

constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1000);

asio::awaitable<void> accept_loop(std::shared_ptr<BoundListener> listener, std::shared_ptr<ws::TlsServerConfig> tls,
                                  std::shared_ptr<Shared> shared, rt::watch::Receiver<bool> stop) {
    auto strand = co_await asio::this_coro::executor;
    StopWatch stop_watch(strand, stop, [listener] {
        boost::system::error_code ec;
        listener->acceptor.close(ec);
    });
    rt::Runtime* runtime = rt::current();
    if (!runtime) co_return;
    auto io_ex = runtime->lane_executor();
    const Options& opt = shared->options;
    auto gate = std::make_shared<ConnGate>(
        ConnGate::Limits{opt.max_connections_per_address, opt.max_connections, opt.descriptor_reserve});
    auto router = std::make_shared<http::Router>();
    watch::add_routes(*router, shared);
    // Accept errors (out of descriptors, above all) pause the loop, longer each time in a row, and only
    // the first of a row is logged.
    auto pause = kAcceptPause;
    bool failing = false;
    for (;;) {
        if (stop_fired(stop)) co_return;
        tcp::socket sock(io_ex);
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
        std::optional<front::TlsFront> conn;
        try {
            conn.emplace(std::move(sock), tls);
        } catch (...) {
            continue;
        }
        auto conn_ex = conn->executor();
        asio::co_spawn(conn_ex, handle_connection(std::move(*conn), std::move(peer), shared, router, stop, std::move(ticket)),
                       [](std::exception_ptr e) {
                           if (e) rt::detail::log_task_panic("phone-mic connection", e);
                       });
    }
}

}  // namespace

void spawn_accept_loop(std::shared_ptr<BoundListener> listener, std::shared_ptr<ws::TlsServerConfig> tls,
                       std::shared_ptr<Shared> shared, rt::watch::Receiver<bool> stop) {
    auto ex = listener->acceptor.get_executor();
    asio::co_spawn(ex, accept_loop(listener, std::move(tls), std::move(shared), std::move(stop)),
                   [](std::exception_ptr e) {
                       if (e) rt::detail::log_task_panic("phone-mic accept loop", e);
                   });
}

}  // namespace kiv::phone_mic::server
