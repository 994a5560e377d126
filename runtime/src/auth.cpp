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
    char* v = std::getenv("KIV_RUNTIME_TOKEN");
    std::optional<std::string> token;
    if (v && *v && is_valid_utf8(v)) token = std::string(v);
    // unsetenv only drops the entry from `environ`; the text itself stays in the environment block the
    // process started with, which the system still shows to other processes of the user. Wipe it there.
    if (v) {
        volatile char* p = v;
        while (*p) *p++ = '\0';
    }
    ::unsetenv("KIV_RUNTIME_TOKEN");
    return token;
}

}  // namespace kiv::auth
