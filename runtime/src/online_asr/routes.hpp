// Warm-socket and persistent-channel routes of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "session_cancel.hpp"
#include "support/http_types.hpp"

namespace kiv::online_asr::routes {

// Can take long to answer: it waits for the cleanup of cancelled sessions and then for the warm-up
// itself.
boost::asio::awaitable<http::Response> warm_up_handler(SessionCancellations cancellations, http::Request req);
boost::asio::awaitable<http::Response> warm_drop_handler(http::Request req);
// Completes after the drop has been awaited.
boost::asio::awaitable<http::Response> channel_open_handler(http::Request req);
// Needs a body with "sessionToken"; close, reconnect and status ignore their request.
boost::asio::awaitable<http::Response> channel_token_handler(http::Request req);
boost::asio::awaitable<http::Response> channel_close_handler(http::Request req);
boost::asio::awaitable<http::Response> channel_reconnect_handler(http::Request req);
boost::asio::awaitable<http::Response> channel_status_handler(http::Request req);

}  // namespace kiv::online_asr::routes
