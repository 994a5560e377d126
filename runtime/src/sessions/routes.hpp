// Session routes of the control API: start, stop, early capture release, cancel and levels.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "sessions/sessions.hpp"
#include "support/http_types.hpp"

namespace kiv::sessions::routes {

boost::asio::awaitable<http::Response> start_session(State state, http::Request req);
boost::asio::awaitable<http::Response> stop_session(State state, http::Request req);
boost::asio::awaitable<http::Response> release_capture(State state, http::Request req);
boost::asio::awaitable<http::Response> cancel_session(State state, http::Request req);
boost::asio::awaitable<http::Response> session_levels(State state, http::Request req);

}  // namespace kiv::sessions::routes
