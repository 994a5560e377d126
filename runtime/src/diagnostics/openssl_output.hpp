// What the probe learns from the output of the `openssl s_client` tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::diagnostics {

// The first TLS version named in `openssl s_client` output ("Protocol version:", "Protocol  :",
// "Protocol:" or "New, <version>," lines).
std::optional<std::string> parse_openssl_protocol(std::string_view output);

}  // namespace kiv::diagnostics
