// fuzz-sources: diagnostics/openssl_output.cpp support/text.cpp support/error.cpp
// The output of the `openssl s_client` tool as the connection probe reads it for the TLS version.
// Checked: a version found starts with TLSv or SSLv, has at least four characters, holds no line
// break and appears in the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diagnostics/openssl_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto version = kiv::diagnostics::parse_openssl_protocol(text);
    if (!version) return 0;
    const std::string_view v = *version;
    if (v.size() < 4 || !(v.starts_with("TLSv") || v.starts_with("SSLv"))) std::abort();
    if (v.find('\n') != std::string_view::npos) std::abort();
    if (text.find(v) == std::string_view::npos) std::abort();
    return 0;
}
