// A blocking TLS client over one TCP connection to a loopback port, for tests that play a phone or a
// watch. It trusts exactly one server certificate: the one whose SHA-256 fingerprint (64 lower-case hex
// digits) it was given, as the phone and watch apps pin the desktop. The connection starts from a chosen
// 127.0.0.x source address (another device on the network); the TLS handshake runs only when asked, so
// a test can also stay at plain TCP or send plain bytes to a TLS port. Every wait has a deadline. OpenSSL
// stays inside tls_client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::test {

class TlsClient {
public:
    using Clock = std::chrono::steady_clock;

    // Opens the TCP connection from `source` to 127.0.0.1:port; throws std::runtime_error when that fails.
    TlsClient(std::uint16_t port, std::string fingerprint, const std::string& source = "127.0.0.1");
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Limits what the handshake offers: the highest protocol version (OpenSSL's number, e.g. 0x0303 for
    // TLS 1.2), when not empty the TLS 1.2 cipher list in OpenSSL's notation, and when not empty the key
    // exchange groups ("ffdhe8192", "X25519:P-256"). Call before `handshake`.
    void offer(int max_version, const std::string& tls12_ciphers = {}, const std::string& groups = {});

    // The client's TLS handshake: the error text, empty on success ("time-out" when the deadline passed;
    // "certificate fingerprint mismatch" when the server showed another certificate).
    std::string handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool secure() const;
    // The cipher the handshake agreed on (OpenSSL's name), empty before.
    std::string cipher() const;

    // Writes every byte: over TLS once the handshake succeeded, else on the bare TCP connection. Throws
    // std::runtime_error when the write fails or does not finish within `timeout`.
    void write(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    enum class Read { Data, Closed, TimedOut };
    // Appends the bytes that arrive next to `out`. Closed: end of stream, a reset or a TLS failure (also
    // after `interrupt`); TimedOut: nothing came before `deadline`.
    Read read_some(std::string& out, Clock::time_point deadline = Clock::time_point::max());

    // Shuts the connection down from any thread: a read blocked in another thread ends as Closed.
    void interrupt();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The fingerprint a client pins for a certificate given as PEM: SHA-256 of its DER bytes, 64 lower-case
// hex digits. Throws std::runtime_error when the text holds no certificate.
std::string certificate_fingerprint(const std::string& cert_pem);

}  // namespace kiv::test
