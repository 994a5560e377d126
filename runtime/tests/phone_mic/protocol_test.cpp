/*
 * Checks the authentication primitives against a second implementation, the one the test peers use
 * to act as a device. MACs, grant signatures and derived watch keys are computed on the device
 * side and verified by the code under test, so both must agree on labels, field order and
 * encoding. The remaining tests cover packet splitting, hex output and the form of generated ids.
 */
#include <gtest/gtest.h>

#include "fakes/device_auth.hpp"
#include "phone_mic/labels.hpp"
#include "support/uuid.hpp"
#include "phone_mic/protocol.hpp"

namespace kiv::phone_mic::protocol {
namespace {

namespace device_auth = kiv::test::device_auth;

const Bytes kKey(32, 7);
const std::string kNonce = b64_encode(Bytes(32, 9));

// The MACs are the ones a device computes (the test peers' own code).
TEST(PhoneProtocol, MacAcceptsOnlyTheFullTagOverTheNonceText) {
    std::string mac = device_auth::mac(kKey, kNonce, "dev-1");
    auto tag = *b64_decode(mac);
    // A tag one byte short or one byte long must fail, so a matching prefix is not enough.
    // Whitespace around the text is tolerated, but missing base64 padding is not.
    Bytes short_tag(tag.begin(), tag.end() - 1);
    Bytes long_tag = tag;
    long_tag.push_back(0);
    std::string unpadded = mac.substr(0, mac.find('='));
    struct Case {
        std::string mac;
        bool ok;
    } cases[] = {
        {mac, true},
        {"  " + mac + "\n", true},
        {unpadded, false},
        {b64_encode(short_tag), false},
        {b64_encode(long_tag), false},
        {device_auth::mac(kKey, kNonce, "dev-2"), false},
        {device_auth::mac(Bytes(32, 8), kNonce, "dev-1"), false},
        {"not base64!", false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_mac(kKey, kNonce, "dev-1", c.mac), c.ok) << c.mac;
    // Over the decoded nonce bytes instead of its text: refused.
    auto raw = *b64_decode(kNonce);
    std::string raw_text(raw.begin(), raw.end());
    EXPECT_FALSE(verify_mac(kKey, kNonce, "dev-1", device_auth::mac(kKey, raw_text, "dev-1")));
}

// The key can be replaced to produce a well-formed grant signed by the wrong phone key.
WatchGrant signed_grant(std::int64_t issued, std::int64_t expires, const Bytes& key = kKey) {
    return WatchGrant{"phone-1", "watch-1", issued, expires,
                      device_auth::grant_signature(key, "phone-1", "watch-1", issued, expires)};
}

TEST(PhoneProtocol, GrantSpanSignatureAndClockWindow) {
    // A grant must span more than zero and at most 86400 seconds. Clocks may differ by 300
    // seconds: an issue time of T+300 passes and T+301 does not. At the other end the limit itself
    // is excluded, so an expiry of T-299 passes and T-300 has expired.
    const std::int64_t T = 1'700'000'000;
    struct Case {
        std::int64_t issued, expires;
        std::optional<GrantError> want;
    } cases[] = {
        {T, T, GrantError::Invalid},
        {T - 100, T - 100 + 86400, std::nullopt},
        {T - 100, T - 100 + 86401, GrantError::Invalid},
        {T + 300, T + 1000, std::nullopt},
        {T + 301, T + 1000, GrantError::NotYetValid},
        {T - 1000, T - 300, GrantError::Expired},
        {T - 1000, T - 299, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify_watch_grant(signed_grant(c.issued, c.expires), kKey, T), c.want) << c.issued << " " << c.expires;
    // The signature is checked before the clock.
    EXPECT_EQ(verify_watch_grant(signed_grant(T - 1000, T - 500, Bytes(32, 1)), kKey, T), GrantError::Invalid);
}

TEST(PhoneProtocol, SplitsLengthPrefixedPackets) {
    // An empty payload is a success with no packets, not an error.
    EXPECT_EQ(split_opus_packets({})->size(), 0u);
    Bytes one{0x00, 0x01, 0xAB};
    auto p = split_opus_packets(one);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0][0], 0xAB);
    // In order: a packet of length zero, a length of 3 with 2 bytes left, a single byte after a
    // complete packet, and a second packet of length zero.
    for (Bytes bad : {Bytes{0x00, 0x00}, Bytes{0x00, 0x03, 1, 2}, Bytes{0x00, 0x01, 1, 9}, Bytes{0x00, 0x01, 1, 0, 0}})
        EXPECT_FALSE(split_opus_packets(bad)) << bad.size();
}

TEST(PhoneProtocol, HexAndLabels) {
    EXPECT_EQ(hex(Bytes{0x0a, 0xff, 0x00}), "0aff00");
    // The closing bar separates a label from the data after it, and printable characters rule out
    // an embedded zero byte.
    for (auto label : {MAC_LABEL, GRANT_LABEL, WATCH_KEY_LABEL}) {
        EXPECT_EQ(label.back(), '|');
        for (char c : label) EXPECT_TRUE(c >= 0x20 && c <= 0x7e);
    }
    EXPECT_EQ(derive_watch_key(kKey, "watch-1"), device_auth::watch_key(kKey, "watch-1"));
    auto u = kiv::uuid_v4();
    EXPECT_EQ(u.size(), 36u);
    // Character 14 of the 36-character form is the version digit.
    EXPECT_EQ(u[14], '4');
}

}  // namespace
}  // namespace kiv::phone_mic::protocol
