/*
 * Replaces the usual chain validation of a TLS context with a comparison of the server
 * certificate's SHA-256 digest to one expected value.
 */
#include "fakes/tls_pin.hpp"

#include <span>

#include <boost/asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "phone_mic/protocol.hpp"

namespace kiv::test {

void pin_fingerprint(boost::asio::ssl::context& ctx, std::string fingerprint) {
    namespace ssl = boost::asio::ssl;
    ctx.set_verify_mode(ssl::verify_peer);
    // The built-in verdict is ignored, so a self-signed certificate can pass. Certificates above
    // depth 0 are waved through; the server's own, at depth 0, decides.
    ctx.set_verify_callback([fp = std::move(fingerprint)](bool, ssl::verify_context& vc) {
        X509_STORE_CTX* sc = vc.native_handle();
        if (X509_STORE_CTX_get_error_depth(sc) != 0) return true;
        X509* cert = X509_STORE_CTX_get_current_cert(sc);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return false;
        return phone_mic::protocol::hex(std::span<const std::uint8_t>(md, len)) == fp;
    });
}

}  // namespace kiv::test
