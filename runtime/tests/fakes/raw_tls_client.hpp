// A blocking client for byte-level tests of a TLS listener on 127.0.0.1. It opens the TCP connection and
// runs the TLS handshake only when asked (pinning the server certificate's fingerprint), so a test can
// also stay at plain TCP or send plain text to a TLS port. It writes bytes exactly as given and reads
// HTTP/1.1 response heads with Content-Length bodies, WebSocket frames, or the end of the connection,
// each within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness/http_client.hpp"

namespace kiv::test {

struct WsFrame {
    enum Opcode : std::uint8_t { Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };
    std::uint8_t opcode = 0;
    bool fin = true;
    std::string payload;
};

class RawTlsClient {
public:
    // Opens the TCP connection from `source` (any 127.0.0.0/8 address); throws std::runtime_error when
    // that fails.
    RawTlsClient(std::uint16_t port, std::string fingerprint, const std::string& source = "127.0.0.1");
    ~RawTlsClient();
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;

    // Limits what the handshake offers: the highest TLS version (e.g. TLS1_2_VERSION from OpenSSL), when
    // not empty the TLS 1.2 cipher list in OpenSSL's notation, and when not empty the key exchange groups
    // in OpenSSL's notation. Call before `handshake`.
    void offer(int max_version, const std::string& tls12_ciphers = {}, const std::string& groups = {});
    // The cipher the handshake agreed on (OpenSSL's name), empty before.
    std::string cipher() const;

    // The client's TLS handshake: the error text, empty on success.
    std::string handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Writes the bytes as they are: over TLS once the handshake succeeded, else on the bare TCP
    // connection. Throws std::runtime_error when the write fails.
    void write(std::string_view bytes);
    // Writes one final WebSocket frame as a client does, with a masked payload.
    void write_frame(std::uint8_t opcode, std::string_view payload = {});

    // The next response: status line, headers, and a body framed by Content-Length (none when absent).
    // Throws std::runtime_error on time-out or when the connection ends first.
    HttpResponse read_response(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next WebSocket frame; throws like read_response.
    WsFrame read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Reads and drops whatever arrives until the server ends the connection (end of stream, reset or a
    // TLS failure): true when that happens within `within`.
    bool wait_closed(std::chrono::milliseconds within);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// One final WebSocket frame as a client writes it: the payload masked.
std::string client_frame(std::uint8_t opcode, std::string_view payload = {});
// Takes one whole frame from the front of `bytes` (a masked payload comes unmasked); nullopt while the
// frame is incomplete.
std::optional<WsFrame> take_frame(std::string& bytes);

// A raw HTTP/1.1 request: the request line, Host, the headers in order, Content-Length 0 for a POST, and
// the blank line. No header is checked or normalised.
std::string raw_request(std::string_view method, std::string_view target, const Headers& headers = {});

}  // namespace kiv::test
