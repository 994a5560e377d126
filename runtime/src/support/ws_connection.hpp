// One WebSocket connection (client or server side, plain or TLS) behind a small interface.
//
// A reader coroutine reads the socket for the whole life of the connection and puts every message,
// control notice and the way the connection ended into a queue (a pending read is never cancelled);
// writes go through a single writer coroutine, so callers on any task may send. Messages are never
// fragmented (one message is one frame). Beast stays inside the ws_*.cpp units.
//
// Client connections verify the server against the system trust store (which honours SSL_CERT_FILE),
// check the host name and send SNI; plain ws:// is accepted only to loopback hosts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/error.hpp"
#include "support/http_types.hpp"
#include "support/sync.hpp"

namespace kiv::front {
class TlsFront;
}

namespace kiv::ws {

// One message to send, or one item read from the connection.
struct Message {
    enum class Kind : std::uint8_t {
        Text,
        Binary,
        Ping,
        Pong,
        Close,
        // Read side only: the connection failed or ended without a close frame.
        Error,
    };
    Kind kind = Kind::Text;
    // Text or bytes; ping/pong payload; close reason; error text.
    std::string data;
    // Close: the frame's code; none for a close frame without payload.
    std::optional<std::uint16_t> code;
    // Error: "connection_lost" (end of stream, TLS truncation), "timeout" (see watch_silence) or
    // "connection_error" (anything else).
    std::string error_code;

    static Message text(std::string s) { return {Kind::Text, std::move(s), std::nullopt, {}}; }
    static Message binary(std::string s) { return {Kind::Binary, std::move(s), std::nullopt, {}}; }
    static Message ping(std::string s = {}) { return {Kind::Ping, std::move(s), std::nullopt, {}}; }
    static Message pong(std::string s = {}) { return {Kind::Pong, std::move(s), std::nullopt, {}}; }
    static Message close(std::uint16_t code, std::string reason) { return {Kind::Close, std::move(reason), code, {}}; }
    // A close frame without a payload.
    static Message close_empty() { return {Kind::Close, {}, std::nullopt, {}}; }

    // Close: the code it stands for (1000 when the frame had none).
    std::uint16_t close_code() const { return code.value_or(1000); }
};

class WsConnection;

// The read side of a connection: messages in arrival order (pings and pongs as notices; pings are
// answered by the connection itself), then at most one Close or Error item; then the end (nullopt).
// The socket stays open while either the connection handle or this read side is alive.
class Incoming {
public:
    struct Impl;
    Incoming() = default;
    Incoming(Incoming&&) noexcept = default;
    Incoming& operator=(Incoming&& o) noexcept;
    ~Incoming();

    boost::asio::awaitable<std::optional<Message>> recv();
    explicit operator bool() const { return rx_ != nullptr; }

    explicit Incoming(std::shared_ptr<Impl> impl);

private:
    void release();
    std::shared_ptr<Impl> rx_;
};

// A client upgrade request, checked and ready to connect.
struct ClientRequest {
    std::string url;  // as given
    // Headers in the order they are written. A "Sec-WebSocket-Key" with an empty value is filled with
    // the fresh key; the standard upgrade headers the list lacks are appended.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Checks header names and values and the URL's scheme: refuses a value holding a control byte
// (0x00-0x08, 0x0A-0x1F, 0x7F; the value is never echoed) and plain ws:// to a host that is not loopback
// (127.0.0.0/8, ::1, localhost). A URL that cannot be parsed passes (connecting to it fails).
Result<ClientRequest> build_client_request(std::string url, std::vector<std::pair<std::string, std::string>> headers);

// True for 127.0.0.0/8, ::1 and "localhost" (any case, trailing dot allowed).
bool is_loopback_host(std::string_view host);

struct ConnectError {
    enum class Kind { Timeout, Failed };
    Kind kind = Kind::Failed;
    // Timeout: "timed out after {ms}ms"; Failed: the WebSocket layer's error text.
    std::string message;
    // The HTTP status when the server declined the upgrade.
    std::optional<unsigned> http_status;
};

// Handle of a server's TLS identity (certificate chain and key): TLS 1.2 (ECDHE with AES-GCM or
// ChaCha20-Poly1305 only) and 1.3, no client certificates. Opaque outside the toolbox.
struct TlsServerConfig;
Result<std::shared_ptr<TlsServerConfig>> make_tls_server_config(const std::string& cert_chain_pem,
                                                                const std::string& key_pem);

// The server side of an upgraded connection.
struct ServerOptions {
    // The largest message read; a larger one closes the connection with 1009.
    std::size_t read_limit = 64 * 1024;
};

class WsConnection {
public:
    struct Impl;

    // Connects (DNS, TCP with no-delay, TLS for wss, upgrade) within `timeout`.
    static boost::asio::awaitable<std::expected<std::shared_ptr<WsConnection>, ConnectError>> connect(
        ClientRequest request, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Server side after `front` read an upgrade request (the caller checked it: GET, the upgrade
    // headers, version 13) for `target` with the WebSocket `key`: answers 101 with exactly Upgrade,
    // Connection and Sec-WebSocket-Accept and takes the front's stream over.
    static boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> accept_upgrade(
        front::TlsFront front, std::string target, std::string key, ServerOptions options);

    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;
    // Dropping the connection stops its writer, which shuts the socket down (ending the reader).
    ~WsConnection();

    // Sends one message (Text, Binary, Ping, Pong or Close); waits until it was written. A Close
    // completes the closing handshake. Errors carry the WebSocket layer's text.
    boost::asio::awaitable<Status> send(Message msg);

    // Drops the connection at once without a close frame (nor a TLS close): the peer sees the stream
    // end; the read side ends with an Error item. Any thread.
    void abort();

    // The largest message read from now on (messages already being read keep the old limit).
    void set_read_limit(std::size_t bytes);

    // Keeps the connection alive from inside: a ping with an empty payload every `interval`, the first
    // at once (a tick is skipped while the previous ping is still being written). From then on pings
    // and pongs read are no longer queued as notices on the read side; they count as heard for
    // `watch_silence`. The pings stop when the connection ends or a ping cannot be written. Once; any
    // thread.
    void start_pings(std::chrono::milliseconds interval);

    // From now on, when nothing at all (a message, a ping, a pong, a close frame) has been read for
    // `limit`, the read side ends with an Error item whose error_code is "timeout" (the socket stays
    // open for the closing handshake). Each frame read starts the time afresh. Any thread.
    void watch_silence(std::chrono::milliseconds limit);

    // The reader queue; taken once (later calls give an empty receiver).
    Incoming take_incoming();

    explicit WsConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
    Incoming incoming_;
};

}  // namespace kiv::ws
