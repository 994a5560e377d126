// The client side: resolving, connecting (from a chosen local address when asked), TLS with the trust
// store or a pinned certificate, and the upgrade.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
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

asio::any_io_executor base_executor(const asio::any_io_executor& fallback) {
    if (rt::Runtime* r = rt::current()) return r->executor();
    return fallback;
}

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
    if (rec || state->timed_out) co_return finish(ConnectError{ConnectError::Kind::Failed, rec.message(), {}});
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
    if (cec || state->timed_out) co_return finish(ConnectError{ConnectError::Kind::Failed, cec.message(), {}});
    error_code nd;
    sock->set_option(tcp::no_delay(true), nd);

    if (front::FrontStream::Tls* tls = impl->ws.next_layer().next_layer().tls()) {
        error_code not_ip;
        asio::ip::make_address(parts.host, not_ip);
        if (not_ip) SSL_set_tlsext_host_name(tls->native_handle(), parts.host.c_str());  // no SNI for IP literals
        tls->set_verify_mode(ssl::verify_peer);
        if (options.pinned_sha256.empty()) {
            tls->set_verify_callback(ssl::host_name_verification(parts.host));
        } else {
            // Only the leaf counts: the chain above it is whatever the server sends.
            tls->set_verify_callback([pin = options.pinned_sha256](bool, ssl::verify_context& vc) {
                X509_STORE_CTX* sc = vc.native_handle();
                if (X509_STORE_CTX_get_error_depth(sc) != 0) return true;
                return fingerprint_matches(X509_STORE_CTX_get_current_cert(sc), pin);
            });
        }
        auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (hec || state->timed_out) co_return finish(ConnectError{ConnectError::Kind::Failed, hec.message(), {}});
    }
    auto r = co_await detail::handshake_ws(impl->ws, request, parts);
    if (!r || state->timed_out) co_return finish(r ? ConnectError{} : r.error());
    timer->cancel();
    impl->start();
    co_return Out(impl);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, ConnectError>> WsConnection::connect(
    ClientRequest request, std::chrono::milliseconds timeout) {
    ClientOptions options;
    options.timeout = timeout;
    return connect(std::move(request), std::move(options));
}

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, ConnectError>> WsConnection::connect(
    ClientRequest request, ClientOptions options) {
    using Out = std::expected<std::shared_ptr<WsConnection>, ConnectError>;
    auto parts = detail::split_url(request.url);
    if (!parts) co_return std::unexpected(ConnectError{ConnectError::Kind::Failed, parts.error().message(), {}});
    auto ex = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(base_executor(ex));
    auto connecting = rt::run_on(strand, connect_on_strand(strand, std::move(request), std::move(*parts), std::move(options)));
    auto r = co_await std::move(connecting);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Out(std::make_shared<WsConnection>(std::move(*r)));
}

}  // namespace kiv::ws
