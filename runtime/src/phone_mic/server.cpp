// The connection front of the listener: accepting under the connection limits, TLS, the HTTP session with
// the watch API's router, and the hand-over of the phone's WebSocket upgrade. Every coroutine that touches
// one connection runs on that connection's strand.
#include "phone_mic/server.hpp"

#include <algorithm>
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

// Largest request body the listener reads and drops when it answers a request that no route takes (or
// that asks for the upgrade): an audio chunk of three frames of at most 65535 bytes each. A longer one
// closes the connection without an answer.
constexpr std::uint64_t kDrainLimit = 3 * (2 + 65535);
// Longest request head (request line and headers).
constexpr std::size_t kHeadLimit = 8 * 1024;
// How long a connection may go on without authenticating as a paired phone or watch, keep-alive
// requests included.
constexpr auto kUnauthenticatedLife = std::chrono::seconds(10);

// The listener's part in the HTTP session of one connection: the peer's address for the handlers, the
// life left to a connection that has not authenticated, the phone's upgrade on GET /v1/mic ahead of the
// router, and the watch's authentication, which keeps the connection's place at the gate.
class ListenerHooks final : public front::SessionHooks {
public:
    ListenerHooks(Shared& shared, const std::string& peer, ConnGate::Ticket& ticket)
        : shared_(shared), peer_(peer), ticket_(ticket) {}

    const std::string& peer() const override { return peer_; }

    // A connection that has not authenticated ends at its life's end, whatever it still asks.
    std::optional<front::Timeout> head_timeout(front::Timeout usual) override {
        if (ticket_.is_authenticated()) return usual;
        const auto left = ticket_.admitted() + kUnauthenticatedLife - ConnGate::Clock::now();
        if (left <= front::Timeout::zero()) return std::nullopt;
        return std::min(usual, std::chrono::duration_cast<front::Timeout>(left));
    }

    http::Intercept before_route(const http::Request& request) override {
        switch (dispatch(request.method_text, request.path, request.headers)) {
            case Destination::Upgrade: return http::Intercept{true, std::nullopt};
            case Destination::BadUpgrade: return http::Intercept{false, http::Response::empty(400)};
            case Destination::Router: break;
        }
        return http::Intercept{};
    }

    // A watch that connected, or that showed a live session token, keeps its place.
    void before_handler(const http::Request& request) override {
        proven_ = ticket_.is_authenticated();
        connect_ = request.path == "/v1/watch/connect";
        authorization_.clear();
        if (!proven_) authorization_ = request.header("authorization").value_or(std::string_view{});
    }
    void after_handler(const http::Response* response) override {
        if (proven_ || !response) return;
        if ((connect_ && response->status == 200) || watch::holds_session(shared_, authorization_))
            ticket_.authenticated();
    }

private:
    Shared& shared_;
    const std::string& peer_;
    ConnGate::Ticket& ticket_;
    bool proven_ = false;
    bool connect_ = false;
    std::string authorization_;
};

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

    ListenerHooks hooks(*shared, peer, *ticket);
    const front::HttpOptions http_options{std::chrono::duration_cast<front::Timeout>(opt.handshake_timeout), kHeadLimit,
                                          kDrainLimit};
    auto serving = conn.serve(*router, http_options, hooks);
    std::optional<http::Request> upgrade = co_await std::move(serving);
    if (!upgrade) co_return;

    std::string key(trim_ows(upgrade->header("Sec-WebSocket-Key").value_or(std::string_view{})));
    stop_watch.cancel();
    auto accepting = ws::WsConnection::accept_upgrade(std::move(conn), upgrade->target, std::move(key),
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
