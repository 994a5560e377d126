// The server side: the TLS identity, and the upgrade of a connection the front has read a request on.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/runtime.hpp"
#include "support/ws_connection.hpp"
#include "support/ws_connection_impl.hpp"

namespace kiv::ws {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// Applies to TLS 1.2 only; OpenSSL configures the TLS 1.3 suites separately.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

// Moves the front's TLS stream into a new connection, answers the upgrade and starts the
// connection. Nothing is read from the stream for the request itself: only its target and key are
// passed in.
asio::awaitable<Result<std::shared_ptr<WsConnection::Impl>>> accept_upgrade_on_strand(
    std::shared_ptr<front::TlsFront::Impl> from, std::string target, std::string key, ServerOptions options) {
    // The TLS context lives as long as the stream.
    auto impl = std::make_shared<WsConnection::Impl>(from->strand, std::move(from->stream), /*server=*/true, from->tls);
    // The strand, stream and TLS state are already handed over, so the emptied front is let go
    // before the wait.
    from.reset();
    // A normalised request, so that the layer's own accept answers as it does to any valid one.
    bhttp::request<bhttp::string_body> req;
    req.method(bhttp::verb::get);
    req.target(target);
    // 11 is Beast's notation for HTTP/1.1, the lowest version that permits an upgrade.
    req.version(11);
    req.set(bhttp::field::host, "localhost");
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, "websocket");
    // The client's own key has to go in here, because the accept value in the response is computed
    // from it and the client checks that value.
    req.set(bhttp::field::sec_websocket_key, key);
    req.set(bhttp::field::sec_websocket_version, "13");
    // The decorator edits the response as it is built, so it must be installed before the accept.
    impl->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.erase(bhttp::field::server);
        res.set(bhttp::field::connection, "Upgrade");
    }));
    // An incoming message larger than this makes the read fail instead of growing the buffer
    // further.
    impl->ws.read_message_max(options.read_limit);
    auto [ec] = co_await impl->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return failf("accept upgrade: {}", ec.message());
    // Reached only after a successful accept; a failed one returns its error and the connection is
    // released unstarted.
    impl->start();
    co_return impl;
}

}  // namespace

// Builds the server's TLS identity from PEM text. Every failure comes back as an error naming the
// stage, so a configuration is returned only when all stages passed.
Result<std::shared_ptr<TlsServerConfig>> make_tls_server_config(const std::string& cert_chain_pem,
                                                                const std::string& key_pem) {
    std::shared_ptr<TlsServerConfig> cfg;
    // Creating the context can throw; this turns the exception into the same kind of result as the
    // later checks.
    try {
        cfg = std::make_shared<TlsServerConfig>();
    } catch (const std::exception& e) {
        return failf("TLS context: {}", e.what());
    }
    // A borrowed handle: `cfg` keeps ownership, so it must not be freed here.
    SSL_CTX* h = cfg->ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(h, TLS1_3_VERSION) != 1)
        return fail("TLS protocol versions");
    // TLS 1.2 only with forward secrecy and an AEAD cipher; TLS 1.3 keeps its own (all AEAD) suites.
    if (SSL_CTX_set_cipher_list(h, kTls12Ciphers) != 1) return fail("TLS cipher suites");
    // Clients are not asked for a certificate.
    SSL_CTX_set_verify(h, SSL_VERIFY_NONE, nullptr);
    error_code ec;
    // The PEM text must begin with the server's own certificate, followed by the intermediates.
    cfg->ctx.use_certificate_chain(asio::buffer(cert_chain_pem), ec);
    if (ec) return failf("load certificate chain: {}", ec.message());
    cfg->ctx.use_private_key(asio::buffer(key_pem), ssl::context::pem, ec);
    if (ec) return failf("load private key: {}", ec.message());
    // Compares the two loaded halves now, so a mismatched pair is reported at setup and not by
    // failing handshakes.
    if (SSL_CTX_check_private_key(h) != 1) return fail("certificate and private key do not match");
    return cfg;
}

asio::awaitable<Result<std::shared_ptr<WsConnection>>> WsConnection::accept_upgrade(front::TlsFront front,
                                                                                    std::string target,
                                                                                    std::string key,
                                                                                    ServerOptions options) {
    auto from = front::FrontAccess::take(front);
    if (!from) co_return fail("no connection");
    // Copied out first: the next statement moves `from` away, and the order in which its arguments
    // are evaluated is not fixed.
    auto strand = from->strand;
    auto accepting = rt::run_on(strand, accept_upgrade_on_strand(std::move(from), std::move(target), std::move(key), options));
    auto r = co_await std::move(accepting);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::make_shared<WsConnection>(std::move(*r));
}

}  // namespace kiv::ws
