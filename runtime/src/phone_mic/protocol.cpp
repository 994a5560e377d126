/*
 * Supplies the byte-level parts of the phone and watch protocol: encodings, random bytes, keyed
 * hashes, grant checks and the splitting of audio payloads. Authentication and grants work alike:
 * a helper builds the exact text that was signed, hmac_sha256 computes its tag, and equal_tag
 * compares it with the decoded one. Both ends must build that text byte for byte alike, so a
 * changed label, separator or field order makes existing peers fail. The functions keep no state
 * between calls; bad input gives an empty result, false or an error value, while a failing RNG or
 * HMAC throws.
 */
#include "phone_mic/protocol.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "phone_mic/labels.hpp"
#include "support/text.hpp"

namespace kiv::phone_mic::protocol {

std::string b64_encode(std::span<const std::uint8_t> bytes) {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> b64_decode(std::string_view text) {
    auto s = base64_decode(text);
    if (!s) return std::nullopt;
    return Bytes(s->begin(), s->end());
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high half of the byte comes first, so 0x3f becomes "3f".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until the buffer is full. Any other error throws, and a partly filled buffer is
    // never returned.
    while (got < n) {
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("system RNG unavailable");
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::int64_t unix_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
    // A system clock set before 1970 counts as 0.
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

Bytes hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // HMAC() refuses a null key pointer for an empty key; give it a valid one.
    static const std::uint8_t empty = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    // The buffer had room for the largest digest; it is cut to the 32 bytes that SHA-256 gives.
    out.resize(len);
    return out;
}

namespace {
// Nonce "abc" and device "d1" give the label followed by "abc|d1". A base64 nonce cannot contain
// the separator, so the two parts cannot run into each other.
std::string mac_message(std::string_view nonce, std::string_view device_id) {
    std::string m;
    m.reserve(MAC_LABEL.size() + nonce.size() + 1 + device_id.size());
    m.append(MAC_LABEL).append(nonce).append("|").append(device_id);
    return m;
}

// Compares in constant time, so the duration does not show how many leading bytes matched.
bool equal_tag(const Bytes& expected, const Bytes& given) {
    return constant_time_equals(std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()),
                                std::string_view(reinterpret_cast<const char*>(given.data()), given.size()));
}
}  // namespace

bool verify_mac(std::span<const std::uint8_t> key, std::string_view nonce, std::string_view device_id,
                std::string_view mac) {
    auto decoded = b64_decode(trim_unicode_whitespace(mac));
    if (!decoded || decoded->size() != 32) return false;
    return equal_tag(hmac_sha256(key, mac_message(nonce, device_id)), *decoded);
}

// The same parent key and watch id always give the same key, so it can be computed again whenever
// it is needed.
Bytes derive_watch_key(std::span<const std::uint8_t> parent_key, std::string_view watch_device_id) {
    std::string m(WATCH_KEY_LABEL);
    m.append(watch_device_id);
    return hmac_sha256(parent_key, m);
}

std::string grant_message(const WatchGrant& g) {
    return fmt::format("{}{}|{}|{}|{}", GRANT_LABEL, g.parentDeviceId, g.watchDeviceId, g.issuedAt, g.expiresAt);
}

namespace {
// Sticks at the limit instead of overflowing, which would be undefined for signed values.
// Subtracting -1 from the maximum gives the maximum, so a grant with such times fails the lifetime
// check.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::min()
                                                       : std::numeric_limits<std::int64_t>::max();
    return r;
}
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}
}  // namespace

std::optional<GrantError> verify_watch_grant(const WatchGrant& g, std::span<const std::uint8_t> parent_key,
                                             std::int64_t now) {
    // The lifetime must be positive and at most 86400 seconds, one day; exactly one day passes.
    if (!(g.issuedAt < g.expiresAt) || sat_sub(g.expiresAt, g.issuedAt) > 86400) return GrantError::Invalid;
    auto sig = b64_decode(trim_unicode_whitespace(g.sig));
    if (!sig) return GrantError::Invalid;
    // The signature is checked before the clock, so NotYetValid and Expired are reported only for
    // grants signed with the parent key.
    if (!equal_tag(hmac_sha256(parent_key, grant_message(g)), *sig)) return GrantError::Invalid;
    // Allows clocks to differ by 300 s either way. A grant from 1000 to 2000 is accepted from 700
    // up to 2299 and is Expired at 2300.
    if (sat_add(now, 300) < g.issuedAt) return GrantError::NotYetValid;
    if (sat_sub(now, 300) >= g.expiresAt) return GrantError::Expired;
    return std::nullopt;
}

// Each packet follows a two-byte length, high byte first: 00 03 aa bb cc 00 01 dd gives packets of
// three bytes and one byte. The spans point into the input, which must outlive them. Empty input
// gives an empty list.
std::optional<std::vector<std::span<const std::uint8_t>>> split_opus_packets(std::span<const std::uint8_t> bytes) {
    std::vector<std::span<const std::uint8_t>> packets;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 2) return std::nullopt;
        std::size_t len = (std::size_t{bytes[pos]} << 8) | bytes[pos + 1];
        // The check above guarantees two bytes, so the subtraction cannot wrap. A zero or overlong
        // length rejects the whole payload, including packets already found.
        if (len == 0 || bytes.size() - pos - 2 < len) return std::nullopt;
        packets.push_back(bytes.subspan(pos + 2, len));
        pos += len + 2;
    }
    return packets;
}

}  // namespace kiv::phone_mic::protocol
