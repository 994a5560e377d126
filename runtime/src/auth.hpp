// The bearer-token check in front of every protected route of the control API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::auth {

// True when `authorization` (the first Authorization header, if any) is exactly "Bearer " followed by
// the token. No token configured, a missing header, or a header with a byte that is neither a tab nor
// printable ASCII never passes. The comparison takes time independent of where the texts differ.
bool bearer_matches(const std::optional<std::string>& token, std::optional<std::string_view> authorization);

// Reads KIV_RUNTIME_TOKEN once, overwrites its value where the process's initial environment keeps it
// (the environment the system shows for the process then no longer holds the token) and removes it
// from the environment so child processes never inherit it. Absent, empty or not valid UTF-8 gives no token (the caller logs the warning): an empty token
// could never be matched, because header values lose trailing white space.
std::optional<std::string> take_token_from_env();

}  // namespace kiv::auth
