// Warm-socket and persistent-channel routes of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "support/http_types.hpp"

namespace kiv::online_asr::routes {

boost::asio::awaitable<http::Response> warm_up_handler(AppState state, http::Request req);
boost::asio::awaitable<http::Response> warm_drop_handler(AppState state, http::Request req);
boost::asio::awaitable<http::Response> channel_open_handler(AppState state, http::Request req);
boost::asio::awaitable<http::Response> channel_token_handler(AppState state, http::Request req);
boost::asio::awaitable<http::Response> channel_close_handler(AppState state, http::Request req);
boost::asio::awaitable<http::Response> channel_reconnect_handler(AppState state, http::Request req);
boost::asio::awaitable<http::Response> channel_status_handler(AppState state, http::Request req);

}  // namespace kiv::online_asr::routes
