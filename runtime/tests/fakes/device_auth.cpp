/*
 * Builds labelled messages, tags them with HMAC-SHA256 and converts between bytes and base64. The
 * three message builders all pass through hmac_sha256_tag; two return base64 text, while watch_key
 * returns raw bytes that can serve as the key of a later call. No state is kept between calls.
 */
#include "fakes/device_auth.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kiv::test::device_auth {

namespace {

// The labels that begin each message, as the phone and watch apps write them.
constexpr std::string_view kMacLabel = "kiv-mac-v1|";
// The labels differ, so equal field values still give different messages for the three uses.
constexpr std::string_view kWatchKeyLabel = "kiv-watch-key-derive|";
constexpr std::string_view kGrantLabel = "kiv-watch-grant1|";

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. A 32-byte tag needs 45
    // bytes here and is cut to 44.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<Bytes> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out(text.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(n);
    // For "TQ==" OpenSSL reports 3 bytes; taking off 2 leaves the single real one.
    if (text.ends_with("==")) size -= 2;
    else if (text.ends_with("=")) size -= 1;
    out.resize(size);
    return out;
}

Bytes hmac_sha256_tag(std::span<const std::uint8_t> key, std::string_view message) {
    Bytes tag(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // An empty span may hold a null pointer, so an empty key is passed as a valid address with
    // length 0.
    static const unsigned char no_key = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &no_key : key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag.data(), &len))
        throw std::runtime_error("device_auth: HMAC failed");
    tag.resize(len);
    return tag;
}

std::string mac(std::span<const std::uint8_t> key, std::string_view nonce, std::string_view device_id) {
    std::string message(kMacLabel);
    message.append(nonce).append("|").append(device_id);
    return base64(hmac_sha256_tag(key, message));
}

Bytes watch_key(std::span<const std::uint8_t> parent_key, std::string_view watch_id) {
    std::string message(kWatchKeyLabel);
    message.append(watch_id);
    return hmac_sha256_tag(parent_key, message);
}

std::string grant_signature(std::span<const std::uint8_t> parent_key, std::string_view parent_id,
                            std::string_view watch_id, std::int64_t issued_at, std::int64_t expires_at) {
    std::string message(kGrantLabel);
    message.append(parent_id).append("|").append(watch_id).append("|").append(std::to_string(issued_at))
        .append("|").append(std::to_string(expires_at));
    return base64(hmac_sha256_tag(parent_key, message));
}

}  // namespace kiv::test::device_auth
