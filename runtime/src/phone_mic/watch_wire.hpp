// What a watch sends over its HTTP API, read without any state: the connect and availability bodies, the
// event-feed query, the cancel body, the capture id in a path and the audio chunks with their headers;
// and the reassembly of one capture's chunks in sequence order. Pure functions over outside input; they
// never throw. Used by the watch router (watch.cpp, watch_feed.cpp, watch_upload.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phone_mic/frame.hpp"
#include "phone_mic/protocol.hpp"

namespace kiv::phone_mic::watch {

// The token of an Authorization header: the text after exactly "Bearer " (capital B, one space), when
// the header holds only tabs and visible ASCII and the token is not empty; nothing otherwise.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> header);

// The body of POST /v1/watch/connect.
struct ConnectRequest {
    std::uint64_t v = 0;
    std::string deviceId;
    std::string deviceKind;
    std::string deviceName;
    std::optional<std::string> deviceModel;
    std::string mac;
    std::optional<protocol::WatchGrant> grant;
};

// The connect body, read only when it was sent with a JSON content type; false for anything unreadable
// (the caller answers "bad_message"). The array form must hold all seven positions.
std::optional<ConnectRequest> read_connect(std::string_view body, bool json_content_type);

// 1 to 128 bytes, no "|" and no control character (Unicode category Cc).
bool valid_watch_device_id(std::string_view id);

struct AvailabilityReport {
    bool available = false;
    std::optional<std::string> reason;
};
std::optional<AvailabilityReport> read_availability(std::string_view body, bool json_content_type);

// The body of a capture cancel: empty (no reason) or a JSON object with an optional text `reason`.
// Nothing when the body is not acceptable.
std::optional<std::optional<std::string>> read_cancel(std::string_view body);

// The query of the two event-feed routes. Unknown keys are ignored.
struct Cursor {
    std::optional<std::int64_t> after;
    std::optional<std::uint64_t> wait;
};
// The cursor, or the reason the query cannot be read (a key twice, a value of the wrong kind).
std::expected<Cursor, std::string> read_cursor(std::string_view query);

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_capture_id(std::string_view id);

// The four chunk headers as received (first value of each).
struct ChunkHeaders {
    std::optional<std::string_view> seq;
    std::optional<std::string_view> final;
    std::optional<std::string_view> codec;
    std::optional<std::string_view> origin;
};

// One uploaded chunk: its frames are views into `body`, which the chunk keeps alive.
struct Chunk {
    std::shared_ptr<const std::string> body;
    std::vector<std::span<const std::uint8_t>> frames;  // 1 to 3
    std::uint32_t seq = 0;
    bool final = false;
    Codec codec = Codec::Opus;
    bool desktop_origin = false;  // "x-origin: desktop"
};

// Reads the headers in the order seq, final, codec, origin, then splits the body into frames and checks
// PCM frame sizes. The error is the reply code ("invalid_seq", ..., "invalid_pcm_frame").
std::expected<Chunk, std::string_view> parse_chunk(const ChunkHeaders& headers, std::shared_ptr<const std::string> body);

// Puts the chunks of one capture back in order. At most 63 chunks ahead of the next expected one wait.
struct Upload {
    std::uint32_t next_expected = 0;
    std::optional<std::uint32_t> final_seq;
    std::map<std::uint32_t, Chunk> pending;

    // Admits one chunk: the chunk itself when it is the next expected one (to deliver now), nothing when
    // it waits or repeats one already seen, or the 409 code ("seq_out_of_window", "invalid_final_seq").
    // A refusal leaves the upload unchanged.
    std::expected<std::optional<Chunk>, std::string_view> queue(Chunk chunk);
    // Moves past the chunk just delivered: the waiting chunk that is now next expected, if any.
    std::optional<Chunk> advance();
    // The final chunk has been delivered.
    bool complete() const { return final_seq && *final_seq < next_expected; }
};

}  // namespace kiv::phone_mic::watch
