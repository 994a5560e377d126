// A scriptable watch for tests: an HTTPS client of the watch API on the phone-microphone listener that
// pins the listener's certificate, derives its key from its parent phone's key, signs its own grant with
// that key as the phone would, answers the challenge with the MAC, follows the event stream on a second
// connection, can acknowledge capture requests by itself, uploads audio chunks with their headers, and can
// go idle. Every connection starts from a chosen 127.0.0.x source address. Failures to connect throw
// std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/http_client.hpp"

namespace kiv::test {

class WatchClient {
public:
    struct Identity {
        std::string watch_id;
        std::string parent_id;
        std::vector<std::uint8_t> parent_key;
        std::string name = "Test Watch";
        std::optional<std::string> model = std::string("Watch7,1");
    };

    struct Reply {
        int status = 0;
        Headers headers;
        std::string body;
        nlohmann::json json;  // the body parsed, null when it is not JSON

        std::optional<std::string> header(std::string_view name) const;
        std::string error() const { return json.is_object() ? json.value("error", "") : ""; }
    };

    // One item of the event stream.
    struct StreamItem {
        enum class Kind { Event, Ping, End } kind = Kind::End;
        std::string id;        // Event: the "id" field
        nlohmann::json data;   // Event: the "data" field parsed
        int status = 0;        // End: the status of the stream request (200 when it ran and ended)
    };

    WatchClient(std::uint16_t port, std::string fingerprint, Identity identity, std::string source = "127.0.0.1");
    ~WatchClient();
    WatchClient(const WatchClient&) = delete;
    WatchClient& operator=(const WatchClient&) = delete;

    // The watch's key, derived from its parent's key.
    std::vector<std::uint8_t> key() const;
    // A grant from the parent phone for this watch, signed with the parent's key.
    nlohmann::json grant(std::int64_t issued_at, std::int64_t expires_at) const;
    // A grant valid from a minute ago for an hour.
    nlohmann::json fresh_grant() const;
    // The connect body answering `nonce`: every member set, the MAC over the nonce and the watch id.
    nlohmann::json connect_body(const std::string& nonce, const nlohmann::json& grant) const;

    // Any request on the client's keep-alive connection (reopened when it is closed or has been idle).
    Reply request(const std::string& method, const std::string& target, const Headers& headers = {},
                  const std::string& body = {});
    // The same with the session token as the bearer credential.
    Reply authed(const std::string& method, const std::string& target, Headers headers = {},
                 const std::string& body = {});

    Reply challenge();
    // Challenge, then connect with `grant` (a fresh one when absent); keeps the session token on success.
    Reply connect(std::optional<nlohmann::json> grant = std::nullopt);
    Reply availability(bool available, std::optional<std::string> reason = std::nullopt);
    Reply poll(std::int64_t after, std::optional<std::uint64_t> wait = std::nullopt);
    Reply disconnect();
    Reply ack(const std::string& capture_id);
    Reply cancel(const std::string& capture_id, const std::string& body = {});
    // One chunk with the four headers, given as sent (so invalid values can be sent too).
    Reply chunk(const std::string& capture_id, const std::string& seq, const std::string& final,
                const std::string& codec, const std::string& origin, const std::string& body);

    const std::string& token() const { return token_; }
    void set_token(std::string token) { token_ = std::move(token); }

    // A chunk body of `frames` length-prefixed 200 ms PCM frames, counting on from frame `first`.
    static std::string pcm_body(std::uint32_t first, std::uint32_t frames = 1);
    // A chunk body of one Opus frame (ten 20 ms packets of a tone).
    std::string opus_body(std::uint32_t index);

    // Opens the event stream on its own connection, read by a background thread; answers the status of
    // the reply's head (0 when none came).
    int open_stream(std::int64_t after = 0);
    std::optional<StreamItem> next_stream_item(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next event of `type` on the stream, skipping other items; throws on time-out or the stream's end.
    nlohmann::json expect_event(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the next keep-alive comment on the stream: how long it took; throws when an event, the
    // stream's end or nothing within `timeout` comes instead.
    std::chrono::milliseconds wait_ping(std::chrono::milliseconds timeout = std::chrono::seconds(8));
    void close_stream();
    // From now on the stream reader acknowledges every "capture_request" at once, on a connection of its own.
    void auto_ack(bool on);

    // Closes every connection and sends nothing more: the watch looks idle to the desktop.
    void go_idle();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    Identity identity_;
    std::string token_;
};

}  // namespace kiv::test
