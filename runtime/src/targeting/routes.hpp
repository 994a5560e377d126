// Insertion-target routes of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "support/http_types.hpp"

namespace kiv::targeting::routes {

boost::asio::awaitable<http::Response> active_target(http::Request req);
boost::asio::awaitable<http::Response> target_at_point(http::Request req);

}  // namespace kiv::targeting::routes
