// Reading of what a phone sends on its WebSocket (the first message and the later ones) and the checks
// of a WebSocket upgrade request. Pure functions over outside input; never throw.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone_mic/frame.hpp"

namespace kiv::phone_mic::messages {

// Largest message a phone may send before it is registered: its greeting is a short JSON object.
inline constexpr std::size_t kGreetingMessageMax = 4 * 1024;
// Largest message of a registered phone: one 200 ms audio frame (6400 bytes of PCM, or Opus packets,
// which stay far below this), with room to spare; text messages are short JSON.
inline constexpr std::size_t kMessageMax = 128 * 1024;

struct FirstMessage {
    enum class Kind { Pair, Auth, BadMessage, UnsupportedVersion } kind = Kind::BadMessage;
    std::string code;          // pair
    std::string device_name;   // pair, "iPhone" when absent
    std::string device_model;  // pair, empty when absent
    std::string device_id;     // auth
    std::string mac;           // auth
};

// Judges the first text message of a connection.
FirstMessage judge_first(std::string_view text);

struct PhoneMessage {
    enum class Kind { BadMessage, Error, Availability, Start, StartInvalid, Stop, Cancel, CaptureError, Greeting };
    Kind kind = Kind::BadMessage;
    std::string capture_id;
    Codec codec = Codec::Opus;
    std::optional<std::string> reason;  // cancel, availability
    std::optional<std::string> code;    // error, capture_error
    bool available = true;
};

// Reads a text message of a registered connection. A second "pair" or "auth" is a bad message.
PhoneMessage parse_message(std::string_view text);

// The checks of a WebSocket upgrade request: the first Upgrade value, every Connection value, the first
// Sec-WebSocket-Key and Sec-WebSocket-Version values.
bool upgrade_headers_valid(std::optional<std::string_view> upgrade, const std::vector<std::string_view>& connection,
                           std::optional<std::string_view> key, std::optional<std::string_view> version);

}  // namespace kiv::phone_mic::messages
