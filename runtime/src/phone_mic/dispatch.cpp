/*
 * Sorts a request head by exact method and path first, and checks the upgrade headers just for a
 * GET of the microphone path, so other requests reach the router whatever headers they carry.
 */
#include "phone_mic/dispatch.hpp"

#include <optional>

#include "phone_mic/messages.hpp"
#include "support/text.hpp"

namespace kiv::phone_mic {

Destination dispatch(std::string_view method, std::string_view path,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    if (method != "GET" || path != "/v1/mic") return Destination::Router;
    // Names match without regard to case and the first match wins; a missing header gives nullopt,
    // which fails the check.
    auto first = [&](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [n, v] : headers)
            if (iequals(n, name)) return v;
        return std::nullopt;
    };
    // Connection may be repeated, so all its values are gathered.
    std::vector<std::string_view> connection;
    for (const auto& [name, value] : headers)
        if (iequals(name, "connection")) connection.emplace_back(value);
    const bool valid = messages::upgrade_headers_valid(first("upgrade"), connection, first("sec-websocket-key"),
                                                       first("sec-websocket-version"));
    return valid ? Destination::Upgrade : Destination::BadUpgrade;
}

}  // namespace kiv::phone_mic
