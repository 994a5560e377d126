// A scriptable phone for tests: a TLS WebSocket client to 127.0.0.1 that pins the listener's certificate
// fingerprint, pairs, authenticates with the MAC over the hello nonce, answers capture requests with
// 200 ms PCM or Opus frames sent in real time, answers stop requests, and can vanish or go silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::test {

class PhoneClient {
public:
    enum class Codec { Pcm, Opus };

    struct Incoming {
        enum class Kind { Text, Binary, Closed } kind = Kind::Text;
        std::string data;
        nlohmann::json message;       // Text
        std::optional<std::uint16_t> close_code;  // Closed: the code of the close frame received, if any
    };

    // Connects from the `source` address (a 127.0.0.x address stands for another device on the network) and
    // reads the first frames; throws std::runtime_error on failure (a wrong fingerprint too).
    PhoneClient(std::uint16_t port, std::string fingerprint, std::string target = "/v1/mic",
                std::string source = "127.0.0.1");
    ~PhoneClient();
    PhoneClient(const PhoneClient&) = delete;
    PhoneClient& operator=(const PhoneClient&) = delete;

    // The next text message (its JSON), skipping nothing else; nullopt on time-out or when the connection
    // closed first (then `closed()` tells the code).
    std::optional<nlohmann::json> next_message(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next text message of that type, discarding others; throws on time-out or close.
    nlohmann::json expect(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the server closed the connection: the close code received (0 when none came).
    std::optional<std::uint16_t> wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool is_closed();

    void send_json(const nlohmann::json& msg);
    void send_text(const std::string& text);
    void send_binary(const std::vector<std::uint8_t>& bytes);

    // The hello the server sent first.
    const nlohmann::json& hello();

    // Sends "pair" with the code as typed (e.g. lower case with blanks); answers the device id and key
    // (base64) from "paired" and waits for "ready".
    struct Paired {
        std::string device_id;
        std::string key_b64;
        nlohmann::json ready;
    };
    Paired pair(const std::string& typed_code, const std::string& name = "Test Phone", const std::string& model = "iPhone15,2");
    // Sends "auth" with the MAC over the hello nonce; does not wait for the answer.
    void send_auth(const std::string& device_id, const std::string& key_b64);
    // Authenticates and waits for "ready".
    nlohmann::json auth(const std::string& device_id, const std::string& key_b64);

    // One 200 ms frame: a sawtooth whose samples encode `index` (PCM), or ten 20 ms Opus packets of a tone.
    static std::vector<std::uint8_t> pcm_frame(std::uint32_t index);
    std::vector<std::uint8_t> opus_frame(std::uint32_t index);

    // From now on: a "capture_request" is answered with "start" and frames every 200 ms in real time
    // (at most `max_frames`), a "capture_stop" with "stop" after the frames already due.
    void auto_capture(Codec codec, std::uint32_t max_frames = 1000);
    // Frames sent by the auto responder so far.
    std::uint32_t frames_sent();

    // Drops the TCP connection without a close handshake.
    void vanish();
    // Stops reading: no more pongs, nothing received.
    void go_silent();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Connects and expects the TLS handshake to fail (the fingerprint does not match); true when it failed.
bool phone_connect_fails(std::uint16_t port, const std::string& fingerprint);

}  // namespace kiv::test
