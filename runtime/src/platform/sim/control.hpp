// The operations of the simulated desktop's control protocol, shared by the control socket and the
// scenario file: one JSON request object {"op":...} in, one JSON reply object out
// ({"ok":true,...} or {"ok":false,"error":"..."}). The operations are listed in docs/simulated-desktop.md.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace kiv::platform::sim {

// Applies one request to the world; answers the members of the success reply after "ok", or the error
// text.
Result<nlohmann::ordered_json> apply_request(const nlohmann::json& request);

// One request line in, one reply line out (without the line feed). Never throws: a line that is not a
// JSON object, an unknown operation or a failed one gives an error reply.
std::string handle_request_line(std::string_view line);

// {"ok":false,"error":text} as a line.
std::string error_reply(std::string_view text);

}  // namespace kiv::platform::sim
