// Where a request head that arrived on the listener goes before its router sees it: the phone's WebSocket
// upgrade, a refused upgrade, or the router (the watch API, whose router answers every other path, with
// 404 where it has no route). A pure function of the head; outside input, never throws.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::phone_mic {

enum class Destination {
    Router,      // anything but GET /v1/mic: the listener's router answers
    Upgrade,     // GET /v1/mic with valid upgrade headers: 101, then the phone protocol
    BadUpgrade,  // GET /v1/mic with invalid upgrade headers: 400
};

// `method` as sent (case-sensitive), `path` the target without its query, headers in arrival order.
Destination dispatch(std::string_view method, std::string_view path,
                     const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kiv::phone_mic
