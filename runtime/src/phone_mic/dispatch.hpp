// Where a request head that arrived on the listener goes: the watch API, the phone's WebSocket upgrade,
// or a refusal. A pure function of the head; outside input, never throws.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::phone_mic {

enum class Destination {
    Watch,       // a path below "/v1/watch/": the watch router answers
    Upgrade,     // GET /v1/mic with valid upgrade headers: 101, then the phone protocol
    BadUpgrade,  // GET /v1/mic with invalid upgrade headers: 400
    NotFound,    // anything else: 404
};

// `method` as sent (case-sensitive), `path` the target without its query, headers in arrival order.
Destination dispatch(std::string_view method, std::string_view path,
                     const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kiv::phone_mic
