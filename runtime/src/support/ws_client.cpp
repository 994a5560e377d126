// The client side: resolving, connecting, TLS with the trust store, and the upgrade, all within one
// deadline.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/runtime.hpp"
#include "support/ws_connection.hpp"
#include "support/ws_connection_impl.hpp"
#include "support/ws_handshake.hpp"

namespace kiv::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Strand;
using detail::UrlParts;

namespace {

// The connection outlives the call that opens it, so its strand is built on the current runtime's
// executor where there is one, and on the caller's otherwise.
asio::any_io_executor base_executor(const asio::any_io_executor& fallback) {
    if (rt::Runtime* r = rt::current()) return r->executor();
    return fallback;
}

asio::awaitable<std::expected<std::shared_ptr<WsConnection::Impl>, ConnectError>> connect_on_strand(
    Strand strand, ClientRequest request, UrlParts parts, std::chrono::milliseconds timeout) {
    using Out = std::expected<std::shared_ptr<WsConnection::Impl>, ConnectError>;
    auto resolver = std::make_shared<tcp::resolver>(strand);
    std::shared_ptr<ssl::context> ctx;
    if (parts.secure) {
        ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        error_code ec;
        ctx->set_default_verify_paths(ec);
        ctx->set_verify_mode(ssl::verify_peer);
    }
    // The TLS context lives as long as the stream.
    auto impl = std::make_shared<WsConnection::Impl>(strand, front::FrontStream(beast::tcp_stream(strand), ctx.get()),
                                                     /*server=*/false, ctx);
    tcp::socket* sock = &impl->socket();
    // One deadline covers every step: cancelling the resolver ends a lookup, and closing the
    // socket fails a pending connect, TLS handshake or upgrade. `impl` is declared before the
    // guard and so is destroyed after it, which keeps `sock` valid for the guard's lifetime.
    detail::DeadlineGuard guard(strand, std::chrono::steady_clock::now() + timeout, [resolver, impl, sock] {
        resolver->cancel();
        error_code ignore;
        sock->close(ignore);
    });
    // Once the guard has fired, a step's own error is just the trace of the cancelled lookup or
    // closed socket, so the time-out replaces it and any HTTP status is dropped.
    auto finish = [&](ConnectError e) -> Out {
        if (guard.fired()) {
            e.kind = ConnectError::Kind::Timeout;
            e.message = fmt::format("timed out after {}ms", timeout.count());
            e.http_status.reset();
        }
        return std::unexpected(std::move(e));
    };

    auto [rec, results] = co_await resolver->async_resolve(parts.host, parts.port, asio::as_tuple(asio::use_awaitable));
    // The guard is tested even on success: `async_connect` opens the socket afresh for each
    // endpoint, so going on after the deadline would undo the guard's close.
    if (rec || guard.fired()) co_return finish(ConnectError{ConnectError::Kind::Failed, rec.message(), {}});
    auto [cec, ep] = co_await asio::async_connect(*sock, results, asio::as_tuple(asio::use_awaitable));
    if (cec || guard.fired()) co_return finish(ConnectError{ConnectError::Kind::Failed, cec.message(), {}});
    error_code nd;
    sock->set_option(tcp::no_delay(true), nd);

    // Null when the URL is not secure, since the stream was then built without a context.
    if (front::FrontStream::Tls* tls = impl->ws.next_layer().next_layer().tls()) {
        error_code not_ip;
        asio::ip::make_address(parts.host, not_ip);
        if (not_ip) SSL_set_tlsext_host_name(tls->native_handle(), parts.host.c_str());  // no SNI for IP literals
        tls->set_verify_mode(ssl::verify_peer);
        // `verify_peer` alone accepts any certificate the trust store vouches for; this callback
        // also ties it to the URL's host.
        tls->set_verify_callback(ssl::host_name_verification(parts.host));
        auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (hec || guard.fired()) co_return finish(ConnectError{ConnectError::Kind::Failed, hec.message(), {}});
    }
    auto r = co_await detail::handshake_ws(impl->ws, request, parts);
    // When the deadline passes just as the upgrade succeeds, `r` holds no error to read, so an
    // empty one goes to `finish`, which fills in the time-out.
    if (!r || guard.fired()) co_return finish(r ? ConnectError{} : r.error());
    // Starts the reader and writer only now, because until here this coroutine uses the stream
    // itself. It also makes the incoming queue, which the `WsConnection` constructor then takes.
    impl->start();
    co_return Out(impl);
}

}  // namespace

// A malformed URL fails here, before any network work; the rest runs on the connection's new
// strand while the caller waits.
asio::awaitable<std::expected<std::shared_ptr<WsConnection>, ConnectError>> WsConnection::connect(
    ClientRequest request, std::chrono::milliseconds timeout) {
    using Out = std::expected<std::shared_ptr<WsConnection>, ConnectError>;
    auto parts = detail::split_url(request.url);
    if (!parts) co_return std::unexpected(ConnectError{ConnectError::Kind::Failed, parts.error().message(), {}});
    auto ex = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(base_executor(ex));
    auto connecting = rt::run_on(strand, connect_on_strand(strand, std::move(request), std::move(*parts), timeout));
    auto r = co_await std::move(connecting);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Out(std::make_shared<WsConnection>(std::move(*r)));
}

}  // namespace kiv::ws
