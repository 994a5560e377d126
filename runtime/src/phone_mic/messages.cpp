/*
 * Reads JSON text from a phone into plain structs and checks the headers of an upgrade request.
 * Both readers start from a result that says BadMessage and change its kind once the required
 * fields are there, so an early return means the message is refused. The structs own copies of
 * their strings and do not depend on the parsed JSON.
 */
#include "phone_mic/messages.hpp"

#include <nlohmann/json.hpp>

#include "phone_mic/protocol.hpp"
#include "support/json_in.hpp"
#include "support/text.hpp"

namespace kiv::phone_mic::messages {

using json = nlohmann::json;

namespace {

// The pointer leads into `v` and is valid just as long as that value lives. Null covers a
// non-object, a missing member and a member of another type alike.
const std::string* str_field(const json& v, const char* name) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

bool visible_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// A member that, when it is a non-negative integer, must equal `want`.
bool checked_equals(const json& v, const char* name, std::uint64_t want) {
    auto it = v.find(name);
    // Absent or differently typed members pass, so a phone may leave out the audio parameters.
    if (it == v.end() || !it->is_number_unsigned()) return true;
    return it->get<std::uint64_t>() == want;
}

}  // namespace

FirstMessage judge_first(std::string_view text) {
    FirstMessage m;
    auto parsed = json_in::parse(text);
    if (!parsed) return m;
    const json& v = *parsed;
    if (v.is_object()) {
        // The version is judged before the type, so {"v":2,"type":"pair"} is UnsupportedVersion
        // even though its code is missing. No "v" at all is accepted, while the string "1" is not.
        auto it = v.find("v");
        if (it != v.end() && !(it->is_number_unsigned() && it->get<std::uint64_t>() == 1)) {
            m.kind = FirstMessage::Kind::UnsupportedVersion;
            return m;
        }
    }
    const std::string* type = str_field(v, "type");
    if (!type) return m;
    if (*type == "pair") {
        const std::string* code = str_field(v, "code");
        if (!code) return m;
        m.kind = FirstMessage::Kind::Pair;
        m.code = *code;
        const std::string* name = str_field(v, "deviceName");
        m.device_name = name ? *name : "iPhone";
        const std::string* model = str_field(v, "deviceModel");
        m.device_model = model ? *model : "";
        return m;
    }
    if (*type == "auth") {
        const std::string* id = str_field(v, "deviceId");
        const std::string* mac = str_field(v, "mac");
        if (!id || !mac) return m;
        m.kind = FirstMessage::Kind::Auth;
        m.device_id = *id;
        m.mac = *mac;
        return m;
    }
    return m;
}

// Error and availability messages need no capture id; the four capture messages are bad without
// one.
PhoneMessage parse_message(std::string_view text) {
    using K = PhoneMessage::Kind;
    PhoneMessage m;
    auto parsed = json_in::parse(text);
    if (!parsed) return m;
    const json& v = *parsed;
    const std::string* type = str_field(v, "type");
    if (!type) return m;
    const std::string* capture = str_field(v, "captureId");
    // Copies the string, because the parsed document ends with this function.
    auto opt = [&](const char* name) -> std::optional<std::string> {
        const std::string* s = str_field(v, name);
        return s ? std::optional<std::string>(*s) : std::nullopt;
    };
    if (*type == "error") {
        m.kind = K::Error;
        m.code = opt("code");
        return m;
    }
    if (*type == "availability") {
        m.kind = K::Availability;
        auto it = v.find("available");
        // Anything but an explicit false means available, including a missing member.
        m.available = it == v.end() || !it->is_boolean() || it->get<bool>();
        m.reason = opt("reason");
        return m;
    }
    bool needs_capture = *type == "start" || *type == "stop" || *type == "cancel" || *type == "capture_error";
    if (!needs_capture || !capture) return m;
    // Set before the parameters are checked, so StartInvalid still names the capture it concerns.
    m.capture_id = *capture;
    if (*type == "start") {
        const std::string* codec = str_field(v, "codec");
        // {"codec":"opus","channels":2} gives StartInvalid; with the channels left out it is a
        // valid Start.
        bool ok = codec && (*codec == "opus" || *codec == "pcm_s16le") && checked_equals(v, "sampleRate", 16000) &&
                  checked_equals(v, "channels", 1) && checked_equals(v, "frameMs", 200);
        m.kind = ok ? K::Start : K::StartInvalid;
        if (ok) m.codec = *codec == "opus" ? Codec::Opus : Codec::Pcm16;
        return m;
    }
    if (*type == "stop") {
        m.kind = K::Stop;
    } else if (*type == "cancel") {
        m.kind = K::Cancel;
        m.reason = opt("reason");
    } else {
        m.kind = K::CaptureError;
        m.code = opt("code");
    }
    return m;
}

// Requires all four headers; a missing one is refused.
bool upgrade_headers_valid(std::optional<std::string_view> upgrade, const std::vector<std::string_view>& connection,
                           std::optional<std::string_view> key, std::optional<std::string_view> version) {
    if (!upgrade || !iequals(trim_ows(*upgrade), "websocket")) return false;
    bool has_upgrade = false;
    for (std::string_view value : connection) {
        // A value with other characters is passed over, and the remaining values can still supply
        // the token.
        if (!visible_or_tab(value)) continue;
        std::size_t pos = 0;
        // Splits at commas: in "keep-alive, Upgrade" the comma is at 10, so the second item starts
        // at 11 and matches once trimmed. After a trailing comma pos equals the size, which substr
        // accepts and turns into an empty item.
        while (pos <= value.size()) {
            std::size_t comma = value.find(',', pos);
            std::string_view item = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
            if (iequals(trim_ows(item), "upgrade")) has_upgrade = true;
            if (comma == std::string_view::npos) break;
            pos = comma + 1;
        }
    }
    if (!has_upgrade) return false;
    if (!key || !visible_or_tab(*key)) return false;
    auto decoded = protocol::b64_decode(trim_unicode_whitespace(*key));
    // The WebSocket standard requires a key of 16 bytes in base64.
    if (!decoded || decoded->size() != 16) return false;
    // Compared without trimming, so the text must be exactly "13".
    return version && *version == "13";
}

}  // namespace kiv::phone_mic::messages
