// What a phone or watch computes to authenticate itself, written from the protocol's definition with
// OpenSSL alone: standard base64, HMAC-SHA256, the device MAC over a nonce, the watch key derived from
// its parent phone's key and the signature of a watch grant. The test peers use these, never the
// runtime's own helpers, so a wrong message layout on the runtime's side fails a test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test::device_auth {

using Bytes = std::vector<std::uint8_t>;

// Standard base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes);
// The bytes of padded standard base64; nothing when OpenSSL refuses the text.
std::optional<Bytes> unbase64(std::string_view text);

// HMAC-SHA256 of `message` under `key`: the full 32-byte tag.
Bytes hmac_sha256_tag(std::span<const std::uint8_t> key, std::string_view message);

// The MAC a device sends: base64 of the tag of "kiv-mac-v1|" + nonce + "|" + device id under its key.
std::string mac(std::span<const std::uint8_t> key, std::string_view nonce, std::string_view device_id);

// A watch's key: the tag of "kiv-watch-key-derive|" + watch id under the parent phone's key.
Bytes watch_key(std::span<const std::uint8_t> parent_key, std::string_view watch_id);

// A grant's "sig": base64 of the tag of "kiv-watch-grant1|" + parent id + "|" + watch id + "|" + issued
// + "|" + expires (decimal) under the parent phone's key.
std::string grant_signature(std::span<const std::uint8_t> parent_key, std::string_view parent_id,
                            std::string_view watch_id, std::int64_t issued_at, std::int64_t expires_at);

}  // namespace kiv::test::device_auth
