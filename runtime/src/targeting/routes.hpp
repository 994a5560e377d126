// Insertion-target routes of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "support/http_types.hpp"

namespace kiv::targeting::routes {

boost::asio::awaitable<http::Response> active_target(AppState state, http::Request req);
boost::asio::awaitable<http::Response> target_at_point(AppState state, http::Request req);

}  // namespace kiv::targeting::routes
