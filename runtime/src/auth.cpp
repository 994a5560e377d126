#include "auth.hpp"

#include <cstdlib>

#include "support/text.hpp"

namespace kiv::auth {

bool bearer_matches(const std::optional<std::string>& token, std::optional<std::string_view> authorization) {
    if (!token || !authorization) return false;
    for (unsigned char c : *authorization)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    std::string expected = "Bearer " + *token;
    return constant_time_equals(expected, *authorization);
}

std::optional<std::string> take_token_from_env() {
    const char* v = std::getenv("KIV_RUNTIME_TOKEN");
    std::optional<std::string> token;
    if (v && *v && is_valid_utf8(v)) token = std::string(v);
    ::unsetenv("KIV_RUNTIME_TOKEN");
    return token;
}

}  // namespace kiv::auth
