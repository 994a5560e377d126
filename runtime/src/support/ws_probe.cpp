// The other unit that instantiates Beast WebSocket, over streams of its own (besides the connection's
// ws_*.cpp units): the probe's stepwise client connection.
#include "support/ws_probe.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/runtime.hpp"
#include "support/ws_handshake.hpp"

namespace kiv::ws_probe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;
using ws::detail::DeadlineGuard;

namespace {

// The longest the closing exchange may last once the upgrade is done. The caller's deadline cuts
// it shorter when less time is left.
constexpr auto kDrainLimit = std::chrono::seconds(1);

// A time-out carries no message, so callers tell it from a failure by the flag alone.
std::unexpected<StepError> timed_out() { return std::unexpected(StepError{true, {}}); }
std::unexpected<StepError> failed(std::string message) { return std::unexpected(StepError{false, std::move(message)}); }

// What a step's guard does when the deadline passes: close the step's socket.
template <class Socket>
std::function<void()> closer(Socket& socket) {
    // The lambda keeps a reference, so the socket must outlive the guard that holds it. Closing
    // makes the pending operation complete with an error, which wakes the waiting coroutine.
    return [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    };
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    // Only the error code matters here: a host that parses as an IPv4 or IPv6 address is a
    // literal, anything else is a name.
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

struct ProbeConnection::Impl {
    explicit Impl(Strand s) : strand(s), socket(s) {}

    Strand strand;
    // It also picks the path later on: while `tls` is null, the upgrade and the endpoint query use
    // this socket.
    tcp::socket socket;                               // until TLS or the upgrade takes it over
    std::unique_ptr<ssl::context> ctx;                // outlives `tls`
    std::unique_ptr<ssl::stream<tcp::socket>> tls;    // after the TLS handshake

    // Tries the addresses one after another under a single shared deadline, so one that never
    // answers can use up the time of those after it. An empty list skips the loop and fails with
    // the initial text of `last`.
    asio::awaitable<Step> connect(std::vector<tcp::endpoint> addresses, Clock::time_point deadline) {
        std::string last = "no address to connect to";
        for (const auto& ep : addresses) {
            if (Clock::now() >= deadline) co_return timed_out();
            error_code ec;
            // Drops what a previous attempt left behind, since opening a socket that is already
            // open is an error. On the first pass there is nothing to close.
            socket.close(ec);
            socket.open(ep.protocol(), ec);
            if (ec) {
                last = ec.message();
                // An address whose protocol cannot be opened, such as IPv6 on a host without it,
                // does not end the search.
                continue;
            }
            DeadlineGuard guard(strand, deadline, closer(socket));
            auto connecting = socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
            auto [cec] = co_await std::move(connecting);
            // Tested before the error code, because the guard's close shows up there as an
            // ordinary error and would otherwise be taken for a refused address.
            if (guard.fired()) co_return timed_out();
            if (!cec) co_return Step{};
            last = cec.message();
        }
        error_code ignored;
        socket.close(ignored);
        co_return failed(std::move(last));
    }

    // Builds the context, wraps the connected socket in it and runs the client handshake. Needs a
    // completed `connect`, whose socket it takes over.
    asio::awaitable<Step> handshake_tls(std::string host, Clock::time_point deadline) {
        if (Clock::now() >= deadline) co_return timed_out();
        try {
            ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        } catch (const std::exception& e) {
            co_return failed(fmt::format("connector init: {}", e.what()));
        }
        error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) co_return failed(fmt::format("connector init: {}", ec.message()));
        ctx->set_verify_mode(ssl::verify_peer);
        // From here the connection lives in `tls` and `socket` is only a moved-from shell, so the
        // guard below must close the stream's next layer instead.
        tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *ctx);
        // The server name travels in the first handshake message, so it has to be set before the
        // handshake starts.
        if (!is_ip_literal(host)) SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());
        tls->set_verify_mode(ssl::verify_peer);
        // Trust in the chain alone would accept a valid certificate issued for another host; this
        // callback also matches the certificate against `host`.
        tls->set_verify_callback(ssl::host_name_verification(host));
        DeadlineGuard guard(strand, deadline, closer(tls->next_layer()));
        auto handshaking = tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        auto [hec] = co_await std::move(handshaking);
        if (guard.fired()) co_return timed_out();
        if (hec) co_return failed(hec.message());
        co_return Step{};
    }

    // Moves the transport into a WebSocket stream local to this coroutine, so the connection ends
    // with the step and cannot be used for a second upgrade.
    asio::awaitable<Step> upgrade(ws::ClientRequest request, std::function<void()> upgraded,
                                  Clock::time_point deadline) {
        auto parts = ws::detail::split_url(request.url);
        if (!parts) co_return failed(parts.error().full());
        if (tls) {
            websocket::stream<ssl::stream<tcp::socket>> ws(std::move(*tls));
            tls.reset();
            // `upgrade_over` takes its arguments by reference. They stay valid because this frame
            // holds them and waits for the operation to finish.
            auto op = upgrade_over(ws, request, *parts, upgraded, deadline);
            co_return co_await std::move(op);
        }
        websocket::stream<tcp::socket> ws(std::move(socket));
        auto op = upgrade_over(ws, request, *parts, upgraded, deadline);
        co_return co_await std::move(op);
    }

    template <class Stream>
    asio::awaitable<Step> upgrade_over(websocket::stream<Stream>& ws, const ws::ClientRequest& request,
                                       const ws::detail::UrlParts& parts, std::function<void()>& upgraded,
                                       Clock::time_point deadline) {
        if (Clock::now() >= deadline) co_return timed_out();
        {
            // The inner scope ends this guard before the closing phase sets up its own with a
            // different limit.
            DeadlineGuard guard(strand, deadline, closer(beast::get_lowest_layer(ws)));
            auto handshaking = ws::detail::handshake_ws(ws, request, parts);
            auto r = co_await std::move(handshaking);
            if (guard.fired()) co_return timed_out();
            if (!r) co_return failed(r.error().message);
        }
        // Called before the Close is sent, so the caller learns of the upgrade without waiting for
        // the drain. An empty function is skipped.
        if (upgraded) upgraded();
        // Closing: our Close, then whatever the peer still sends up to its Close, at most one second.
        const auto drain_until = std::min(Clock::now() + kDrainLimit, deadline);
        // Tells which limit the second guard stands for. With 5 s left, the drain ends after 1 s
        // and the step still succeeds; with 0.4 s left, `drain_until` is the deadline itself and
        // running into it is a time-out.
        const bool deadline_first = drain_until == deadline;
        DeadlineGuard guard(strand, drain_until, closer(beast::get_lowest_layer(ws)));
        websocket::close_reason reason;
        reason.code = websocket::close_code::normal;
        reason.reason = "probe";
        // A failed close (or an ending before the peer's Close) needs no answer: the probe is over.
        auto closing = ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
        (void)co_await std::move(closing);
        if (guard.fired() && deadline_first) co_return timed_out();
        co_return Step{};
    }
};

ProbeConnection::ProbeConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProbeConnection::~ProbeConnection() = default;

asio::awaitable<std::expected<ProbeConnection, StepError>> ProbeConnection::connect(std::vector<tcp::endpoint> addresses,
                                                                                    Clock::time_point deadline) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Prefers the current runtime's executor and falls back to that of the calling coroutine when
    // there is none.
    if (rt::Runtime* r = rt::current()) ex = r->executor();
    auto impl = std::make_shared<Impl>(asio::make_strand(ex));
    // The local `impl` keeps the state alive while the operation runs. On failure it is dropped
    // with this frame, and no ProbeConnection is made.
    auto op = rt::run_on(impl->strand, impl->connect(std::move(addresses), deadline));
    Step r = co_await std::move(op);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return ProbeConnection(std::move(impl));
}

std::optional<tcp::endpoint> ProbeConnection::remote_endpoint() const {
    error_code ec;
    // Both branches are lvalues, so this picks a socket without copying or moving it. After
    // `upgrade_and_close` has moved the transport away, the query fails and the result is empty.
    auto ep = (impl_->tls ? impl_->tls->next_layer() : impl_->socket).remote_endpoint(ec);
    if (ec) return std::nullopt;
    return ep;
}

asio::awaitable<Step> ProbeConnection::tls_handshake(std::string host, Clock::time_point deadline) {
    // Runs on the same strand that the step's guard is given, as do the other steps.
    auto op = rt::run_on(impl_->strand, impl_->handshake_tls(std::move(host), deadline));
    co_return co_await std::move(op);
}

asio::awaitable<Step> ProbeConnection::upgrade_and_close(ws::ClientRequest request, std::function<void()> upgraded,
                                                         Clock::time_point deadline) {
    auto op = rt::run_on(impl_->strand, impl_->upgrade(std::move(request), std::move(upgraded), deadline));
    co_return co_await std::move(op);
}

}  // namespace kiv::ws_probe
