// Reading of what a phone sends on its WebSocket (the first message and the later ones) and the checks
// of a WebSocket upgrade request. Pure functions over outside input; never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone_mic/frame.hpp"

namespace kiv::phone_mic::messages {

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

// Sec-WebSocket-Accept for a key (base64 of SHA-1 of the key and the protocol GUID).
std::string websocket_accept(std::string_view key);

// ASCII white space trim (space and tab).
std::string_view trim_ows(std::string_view s);

}  // namespace kiv::phone_mic::messages
