/*
 * Pins how raw text from a phone is classified and which WebSocket upgrade headers are accepted.
 * The first message on a connection has its own judge, which knows pairing, authentication and the
 * protocol version; later messages go through a second parser that rejects pairing. Both answer
 * malformed input with a kind instead of failing, so the tests are tables of text and expected
 * kind.
 */
#include <gtest/gtest.h>

#include "phone_mic/messages.hpp"

namespace kiv::phone_mic::messages {
namespace {

using FK = FirstMessage::Kind;
using PK = PhoneMessage::Kind;

// A missing version is accepted, but a present one must be the integer 1: 1.0, null and "1" are
// all unsupported. Types are case-sensitive, and a required field that is absent or not a string
// makes the message bad.
TEST(PhoneMessages, FirstMessage) {
    struct Case {
        std::string text;
        FK kind;
    } cases[] = {
        {R"({"type":"pair","code":"abcd"})", FK::Pair},
        {R"({"type":"pair","code":"abcd","v":1})", FK::Pair},
        {R"({"type":"auth","deviceId":"d","mac":"m"})", FK::Auth},
        {R"({"type":"pair","code":"abcd","v":2})", FK::UnsupportedVersion},
        {R"({"type":"pair","code":"abcd","v":1.0})", FK::UnsupportedVersion},
        {R"({"type":"pair","code":"abcd","v":null})", FK::UnsupportedVersion},
        {R"({"type":"pair","code":"abcd","v":"1"})", FK::UnsupportedVersion},
        {R"({"type":"Pair","code":"abcd"})", FK::BadMessage},
        {R"({"type":"pair"})", FK::BadMessage},
        {R"({"type":"pair","code":5})", FK::BadMessage},
        {R"({"type":"auth","deviceId":"d"})", FK::BadMessage},
        {"not json", FK::BadMessage},
        {"[1,2]", FK::BadMessage},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_first(c.text).kind, c.kind) << c.text;
    auto p = judge_first(R"({"type":"pair","code":"x"})");
    // A pairing message without device details still succeeds, with a default name and an empty
    // model.
    EXPECT_EQ(p.device_name, "iPhone");
    EXPECT_EQ(p.device_model, "");
}

// A recognisable start with unusable parameters is StartInvalid, kept apart from BadMessage. A
// numeric sample rate must equal 16000, and here 16000.0 passes, unlike 1.0 as a version. A rate
// given as a string is ignored, so "48000" still counts as a start.
TEST(PhoneMessages, RegisteredMessages) {
    struct Case {
        std::string text;
        PK kind;
    } cases[] = {
        {R"({"type":"start","captureId":"c","codec":"opus"})", PK::Start},
        {R"({"type":"start","captureId":"c","codec":"OPUS"})", PK::StartInvalid},
        {R"({"type":"start","captureId":"c","codec":"opus","sampleRate":48000})", PK::StartInvalid},
        {R"({"type":"start","captureId":"c","codec":"opus","sampleRate":"48000"})", PK::Start},
        {R"({"type":"start","captureId":"c","codec":"pcm_s16le","sampleRate":16000.0,"channels":1,"frameMs":200})", PK::Start},
        {R"({"type":"stop"})", PK::BadMessage},
        {R"({"type":"stop","captureId":"c"})", PK::Stop},
        {R"({"type":"cancel","captureId":"c","reason":"busy"})", PK::Cancel},
        {R"({"type":"capture_error","captureId":"c","code":"mic_denied"})", PK::CaptureError},
        {R"({"type":"availability"})", PK::Availability},
        {R"({"type":"error"})", PK::Error},
        {R"({"type":"pair","code":"x"})", PK::BadMessage},
        {R"({"type":"what"})", PK::BadMessage},
        {"{", PK::BadMessage},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_message(c.text).kind, c.kind) << c.text;
    // Without the field the phone counts as available; only the explicit false below changes that.
    EXPECT_TRUE(parse_message(R"({"type":"availability"})").available);
    EXPECT_FALSE(parse_message(R"({"type":"availability","available":false,"reason":"busy"})").available);
}

TEST(PhoneMessages, UpgradeHeaderChecks) {
    // The table holds views into this string, so it must outlive them. Its 24 characters, two of
    // them padding, decode to the 16 bytes a WebSocket key must have.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    using V = std::vector<std::string_view>;
    // Connection may arrive as several header lines or as one comma-separated list, and its tokens
    // match in either case. A control character in it fails the check even though the upgrade
    // token is present. Upgrade must be the single word websocket, so a list naming a second
    // protocol is refused.
    struct Case {
        std::optional<std::string_view> upgrade;
        V connection;
        std::optional<std::string_view> key;
        std::optional<std::string_view> version;
        bool ok;
    } cases[] = {
        {"websocket", {"Upgrade"}, key, "13", true},
        {"WebSocket", {"keep-alive, Upgrade"}, key, "13", true},
        {"websocket", {"keep-alive", "upgrade"}, key, "13", true},
        {"websocket", {"keep-alive\x01, upgrade"}, key, "13", false},
        {"websocket, h2", {"Upgrade"}, key, "13", false},
        {std::nullopt, {"Upgrade"}, key, "13", false},
        {"websocket", {"keep-alive"}, key, "13", false},
        {"websocket", {"Upgrade"}, key, "8", false},
        {"websocket", {"Upgrade"}, key, std::nullopt, false},
        {"websocket", {"Upgrade"}, "AAAAAAAAAAAAAAAAAAAA", "13", false},           // 15 bytes
        {"websocket", {"Upgrade"}, "AAAAAAAAAAAAAAAAAAAAAAA=", "13", false},       // 17 bytes
        {"websocket", {"Upgrade"}, std::nullopt, "13", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upgrade_headers_valid(c.upgrade, c.connection, c.key, c.version), c.ok)
            << c.upgrade.value_or("-") << " " << (c.connection.empty() ? "" : c.connection[0]);
}

}  // namespace
}  // namespace kiv::phone_mic::messages
