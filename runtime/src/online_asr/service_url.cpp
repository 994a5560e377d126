/*
 * Extracts the bare host from a WebSocket URL, or explains in text why it has none.
 */
#include "online_asr/service_url.hpp"

#include <boost/url/parse.hpp>

namespace kiv::online_asr::service_url {

std::expected<std::string, std::string> host_of(std::string_view ws_url) {
    auto url = boost::urls::parse_uri(ws_url);
    if (!url) return std::unexpected("parse wsUrl: " + url.error().message());
    // An IPv6 address is rebuilt from its parsed value, which normalises it: "[0:0:0:0:0:0:0:1]"
    // becomes "[::1]".
    std::string host = url->host_type() == boost::urls::host_type::ipv6
                           ? "[" + url->host_ipv6_address().to_string() + "]"
                           : std::string(url->host());
    // A URI such as "mailto:x" parses but has no authority.
    if (!url->has_authority() || host.empty()) return std::unexpected(std::string("missing host in wsUrl"));
    return host;
}

}  // namespace kiv::online_asr::service_url
