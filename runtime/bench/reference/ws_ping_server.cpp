// The floor for an idle phone connection: a one-thread TLS WebSocket server that pings each client once
// a second and reads (and drops) what it sends. It makes a self-signed P-256 certificate at start, binds
// 127.0.0.1:0 and prints {"fingerprint":"<sha-256 hex>","port":N}. Started by bench_phone_idle.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Ws = beast::websocket::stream<asio::ssl::stream<tcp::socket>>;

namespace {

constexpr auto kPingEvery = std::chrono::seconds(1);

// A self-signed certificate for `key`, valid for a day; its SHA-256 fingerprint goes to `fingerprint`.
X509* self_signed(EVP_PKEY* key, std::string& fingerprint) {
    // The caller owns the returned certificate. Hex digits are appended to `fingerprint`, so it
    // has to arrive empty.
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting a minute in the past tolerates a client whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ws-ping-reference"), -1,
                               -1, 0);
    // Using the subject as issuer, together with signing by the certificate's own key, is what
    // makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // The signature covers the fields set above, so it comes after them. The digest below covers
    // the signature too and has to follow it.
    X509_sign(cert, key, EVP_sha256());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    // High nibble first: byte 0xa7 becomes "a7", and the 32 bytes of SHA-256 become 64 digits.
    for (unsigned i = 0; i < n; ++i) {
        fingerprint.push_back(kHex[md[i] >> 4]);
        fingerprint.push_back(kHex[md[i] & 15]);
    }
    return cert;
}

// Shares ownership of the stream with serve, so the stream outlives whichever coroutine ends
// first. After serve closes the socket, this one lingers until its next ping fails, up to about a
// second later.
asio::awaitable<void> ping_every_second(std::shared_ptr<Ws> ws) {
    asio::steady_timer timer(ws->get_executor());
    for (;;) {
        // Re-armed after the previous ping completes, so pings never overlap; Beast allows only
        // one outstanding at a time.
        timer.expires_after(kPingEvery);
        auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (tec) co_return;
        auto [pec] = co_await ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
        if (pec) co_return;
    }
}

asio::awaitable<void> serve(tcp::socket socket, asio::ssl::context& tls) {
    auto ws = std::make_shared<Ws>(std::move(socket), tls);
    auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto [aec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    // Started only after the WebSocket handshake, since a ping needs an open stream. It may run
    // beside the read loop because one thread runs both.
    asio::co_spawn(ws->get_executor(), ping_every_second(ws), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
        auto [rec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        // Drops the message just read; without this the buffer would grow with everything the
        // client sends.
        buffer.consume(n);
    }
    beast::get_lowest_layer(*ws).close();
}

// Both references point to locals of main, which stay alive while io.run is running.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context& tls) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        // Each connection gets its own coroutine, so a slow handshake does not hold up the next
        // accept.
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), tls), asio::detached);
    }
}

}  // namespace

int main() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    std::string fingerprint;
    X509* cert = key ? self_signed(key, fingerprint) : nullptr;
    if (!cert) return 1;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(tls.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls.native_handle(), key);

    asio::io_context io(1);
    // Port 0 lets the system choose. The constructor also binds and listens, so clients can
    // connect as soon as the port is printed.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("{\"fingerprint\":\"%s\",\"port\":%u}\n", fingerprint.c_str(), acceptor.local_endpoint().port());
    // Output to a pipe is block buffered, and io.run does not return while the accept loop is
    // pending, so the parent would not see the line without a flush.
    std::fflush(stdout);
    asio::co_spawn(io, accept_loop(acceptor, tls), asio::detached);
    io.run();
}
