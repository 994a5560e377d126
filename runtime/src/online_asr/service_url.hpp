// The recognition service's URL as the client reads it: the host that goes into the upgrade request's
// "Host" header and that a warm socket is opened to. Used by the engine and the warm sockets.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kiv::online_asr::service_url {

// The URL's host alone, without port (an IPv6 address in brackets), or why there is none:
// "parse wsUrl: <the URL parser's message>" or "missing host in wsUrl".
std::expected<std::string, std::string> host_of(std::string_view ws_url);

}  // namespace kiv::online_asr::service_url
