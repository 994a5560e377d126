// A scriptable recognition service on 127.0.0.1 (plain WebSocket, or TLS with a test CA) that records
// the upgrade request, every frame with its arrival time, and how each connection ended. It speaks the
// protocol itself: plain sockets, OpenSSL for TLS, and WebSocket framing written out by hand, so that
// how its socket ends can be chosen exactly (a close frame alone, then the end of TCP, a reset, or
// nothing).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test {

// A CA and a server certificate for 127.0.0.1 and localhost, written to a temporary directory.
struct TestPki {
    std::filesystem::path dir;
    std::filesystem::path ca_file;
    std::string ca_pem;
    std::string cert_pem;  // server certificate followed by nothing else (the CA signs it directly)
    std::string key_pem;
};
TestPki make_test_pki();

struct FakeFrame {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string data;                   // payload; close reason
    std::optional<std::uint16_t> code;  // close code
    std::chrono::steady_clock::time_point at;
};

struct FakeConnection {
    std::chrono::steady_clock::time_point accepted_at;         // TCP accept
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // upgrade request, in order
    std::vector<FakeFrame> frames;                             // received from the client
    bool upgraded = false;
    // "client_close" (a close frame came), "eof", "error: <text>", "server_close", "reset", "fin",
    // "drop", "refused"; empty while open.
    std::string ended;

    std::optional<std::string> header(std::string_view name) const;
    // The names of the upgrade request's headers, in order.
    std::vector<std::string> header_names() const;
    std::vector<std::string> texts() const;
    std::vector<std::string> binaries() const;
    // Concatenated binary payloads.
    std::string binary_bytes() const;
};

// One step of a connection's script, run after the upgrade.
struct Action {
    enum class Kind {
        WaitText,     // until `count` text frames whose "type" equals `text` have arrived (counted from the start)
        WaitBinary,   // until at least `count` binary frames have arrived
        WaitEnd,      // until the client's side ended (close frame or end of stream)
        SendText,
        SendBinary,
        Close,        // close frame with `code` and `text` as reason; waits for the client's answer, then
                      // ends TCP (the textbook ending)
        CloseEmpty,   // the same with a close frame without payload
        SendClose,    // only writes a close frame with `code` and `text`: what follows is the next action's
                      // (Drop, Reset, Fin, or nothing: the socket then stays open whatever the client does)
        Fin,          // TCP shutdown of our sending direction (no close frame, no TLS close)
        Reset,        // TCP reset (SO_LINGER 0)
        Drop,         // close() at once: unread data makes the kernel reset the connection
        Sleep,        // `ms`
        Ping,         // WebSocket ping with `text` as payload
    };
    Kind kind;
    std::string text;
    std::uint16_t code = 1000;
    std::size_t count = 0;
    std::uint64_t ms = 0;

    static Action wait_text(std::string type, std::size_t n = 1) { return {Kind::WaitText, std::move(type), 1000, n, 0}; }
    static Action wait_binary(std::size_t n) { return {Kind::WaitBinary, {}, 1000, n, 0}; }
    static Action wait_end() { return {Kind::WaitEnd, {}, 1000, 0, 0}; }
    static Action send(std::string text) { return {Kind::SendText, std::move(text), 1000, 0, 0}; }
    static Action send_binary(std::string bytes) { return {Kind::SendBinary, std::move(bytes), 1000, 0, 0}; }
    static Action close(std::uint16_t code, std::string reason = {}) { return {Kind::Close, std::move(reason), code, 0, 0}; }
    static Action close_empty() { return {Kind::CloseEmpty, {}, 1000, 0, 0}; }
    static Action send_close(std::uint16_t code, std::string reason = {}) {
        return {Kind::SendClose, std::move(reason), code, 0, 0};
    }
    static Action drop() { return {Kind::Drop, {}, 1000, 0, 0}; }
    static Action fin() { return {Kind::Fin, {}, 1000, 0, 0}; }
    static Action reset() { return {Kind::Reset, {}, 1000, 0, 0}; }
    static Action sleep(std::uint64_t ms) { return {Kind::Sleep, {}, 1000, 0, ms}; }
    static Action ping(std::string payload = {}) { return {Kind::Ping, std::move(payload), 1000, 0, 0}; }
};

struct Script {
    unsigned refuse_status = 0;   // answer the upgrade with this HTTP status instead
    bool stall = false;           // accept TCP and never answer the upgrade
    std::vector<Action> actions;  // after the upgrade; then the connection is left open
    // Answers sent whenever a text frame whose "type" equals `first` arrives, beside the actions.
    std::vector<std::pair<std::string, std::string>> replies;
};

class FakeAsrServer {
public:
    explicit FakeAsrServer(bool tls = false);
    ~FakeAsrServer();
    FakeAsrServer(const FakeAsrServer&) = delete;
    FakeAsrServer& operator=(const FakeAsrServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:<port><path>" or "wss://localhost:<port><path>".
    std::string url(std::string_view path = "/v1/asr") const;
    const TestPki* pki() const { return pki_.get(); }

    // Script for connections accepted from now on.
    void set_script(Script s);
    // Scripts for the next connections, one each, in order; after them the `set_script` one again.
    void queue_scripts(std::vector<Script> scripts);

    // Snapshot of connection `i` once it exists (waits up to `timeout`).
    std::optional<FakeConnection> connection(std::size_t i, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::size_t connection_count();
    // Waits until `pred` holds for connection `i`; gives the snapshot that satisfied it.
    std::optional<FakeConnection> wait_for(std::size_t i, const std::function<bool(const FakeConnection&)>& pred,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

    struct Impl;

private:
    std::unique_ptr<TestPki> pki_;
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// 16 kHz mono test audio whose PCM16 value encodes the sample index: sample i is (i mod 32749) in
// PCM16, given as (value + 0.5) / 32767 (so the reframer's ×32767-and-truncate gives it back exactly).
std::vector<float> sawtooth_samples(std::size_t first_index, std::size_t count);
// PCM16 value the sawtooth has at index i.
std::int16_t sawtooth_value(std::size_t i);

}  // namespace kiv::test
