// Phone-microphone routes of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "support/http_types.hpp"

namespace kiv::phone_mic::routes {

boost::asio::awaitable<http::Response> config(AppState state, http::Request req);
boost::asio::awaitable<http::Response> status(AppState state, http::Request req);
boost::asio::awaitable<http::Response> pairing(AppState state, http::Request req);
boost::asio::awaitable<http::Response> pairing_cancel(AppState state, http::Request req);
boost::asio::awaitable<http::Response> session_state(AppState state, http::Request req);

}  // namespace kiv::phone_mic::routes
