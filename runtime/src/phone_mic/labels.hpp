// The fixed labels that begin every HMAC message of the phone and watch protocols. The phone and watch
// apps (and the test clients) use exactly these values; never change one without changing them all.
#pragma once

#include <string_view>

namespace kiv::phone_mic {

// Begins the message of a device MAC over a nonce and a device id (11 characters).
inline constexpr std::string_view MAC_LABEL = "kiv-mac-v1|";
// Begins the message of a watch grant signature (17 characters).
inline constexpr std::string_view GRANT_LABEL = "kiv-watch-grant1|";
// Begins the message of a watch key derivation (21 characters).
inline constexpr std::string_view WATCH_KEY_LABEL = "kiv-watch-key-derive|";

static_assert(MAC_LABEL.size() == 11 && GRANT_LABEL.size() == 17 && WATCH_KEY_LABEL.size() == 21);

}  // namespace kiv::phone_mic
