#include "phone_mic/routes.hpp"

namespace kiv::phone_mic::routes {

// Not built yet: answered 501 until this module lands.
boost::asio::awaitable<http::Response> config(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> status(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> pairing(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> pairing_cancel(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> session_state(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }

}  // namespace kiv::phone_mic::routes
