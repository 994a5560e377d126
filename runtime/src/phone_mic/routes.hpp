// Phone-microphone routes of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "phone_mic/mod.hpp"
#include "support/http_types.hpp"

namespace kiv::phone_mic::routes {

// The handlers take their arguments by value so that the coroutine frame owns them. A reference
// could dangle once the handler suspends and its caller's object has gone.
boost::asio::awaitable<http::Response> config(PhoneMic phone_mic, http::Request req);
boost::asio::awaitable<http::Response> status(PhoneMic phone_mic, http::Request req);
boost::asio::awaitable<http::Response> pairing(PhoneMic phone_mic, http::Request req);
boost::asio::awaitable<http::Response> pairing_cancel(PhoneMic phone_mic, http::Request req);
boost::asio::awaitable<http::Response> session_state(PhoneMic phone_mic, http::Request req);

}  // namespace kiv::phone_mic::routes
