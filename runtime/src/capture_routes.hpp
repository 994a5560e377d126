// Input-device route of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "support/http_types.hpp"

namespace kiv::capture_routes {

// GET /devices: the input devices a session can start on (always 200; an empty list when none can be
// read).
boost::asio::awaitable<http::Response> devices(http::Request req);

}  // namespace kiv::capture_routes
