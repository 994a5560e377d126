// Stateless helpers shared by the phone and watch protocols: base64 and hex forms, OS random bytes,
// the Unix clock, device MACs, watch keys and grants, and the length-prefixed Opus framing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_in.hpp"

namespace kiv::phone_mic::protocol {

using Bytes = std::vector<std::uint8_t>;

// Standard base64 with padding.
std::string b64_encode(std::span<const std::uint8_t> bytes);
// Strict standard base64 (padding required, canonical trailing bits); nothing on any other text.
std::optional<Bytes> b64_decode(std::string_view text);

// Two lower-case hex digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

// `n` bytes from the operating system's random source. Throws std::runtime_error("system RNG unavailable")
// when the source fails, which ends the calling task.
Bytes random_bytes(std::size_t n);


// Whole seconds since 1970 of the system clock; 0 before 1970.
std::int64_t unix_now();

// HMAC-SHA256 of `message` under `key`.
Bytes hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

// True when `mac` (white space around it allowed) is the base64 of the full device MAC.
bool verify_mac(std::span<const std::uint8_t> key, std::string_view nonce, std::string_view device_id,
                std::string_view mac);

// The 32-byte key of a watch, derived from its parent phone's key.
Bytes derive_watch_key(std::span<const std::uint8_t> parent_key, std::string_view watch_device_id);

struct WatchGrant {
    std::string parentDeviceId;
    std::string watchDeviceId;
    std::int64_t issuedAt = 0;
    std::int64_t expiresAt = 0;
    std::string sig;
};

enum class GrantError { Invalid, Expired, NotYetValid };

// The message a grant signature covers.
std::string grant_message(const WatchGrant& grant);
// Checks span, signature, then the clock (300 s tolerance at both ends).
std::optional<GrantError> verify_watch_grant(const WatchGrant& grant, std::span<const std::uint8_t> parent_key,
                                             std::int64_t now);

// Splits 2-byte big-endian length-prefixed Opus packets; nothing when the framing is broken.
std::optional<std::vector<std::span<const std::uint8_t>>> split_opus_packets(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace kiv::phone_mic::protocol

template <>
struct kiv::json_in::Describe<kiv::phone_mic::protocol::WatchGrant> {
    using G = kiv::phone_mic::protocol::WatchGrant;
    static constexpr std::string_view name = "WatchGrant";
    static constexpr auto fields =
        std::make_tuple(field("parentDeviceId", &G::parentDeviceId), field("watchDeviceId", &G::watchDeviceId),
                        field("issuedAt", &G::issuedAt), field("expiresAt", &G::expiresAt), field("sig", &G::sig));
};
