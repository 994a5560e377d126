// The TLS identity of the phone-microphone server: a self-signed ECDSA P-256 certificate kept as two PEM
// files in the state directory, its SHA-256 fingerprint and the TLS server configuration. Blocking.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/error.hpp"

namespace kiv::ws {
struct TlsServerConfig;
}

namespace kiv::phone_mic::cert {

inline constexpr const char* kCertFile = "phone-mic-cert.pem";
inline constexpr const char* kKeyFile = "phone-mic-key.pem";

struct Identity {
    std::string fingerprint;  // 64 lower-case hex digits: SHA-256 of the certificate's DER bytes
    std::shared_ptr<ws::TlsServerConfig> tls;  // TLS 1.2 and 1.3 server, no client authentication
};

// Loads the stored identity, or makes and stores a new one when the files are missing or unusable.
Result<Identity> load_or_create(const std::filesystem::path& state_dir);

}  // namespace kiv::phone_mic::cert
