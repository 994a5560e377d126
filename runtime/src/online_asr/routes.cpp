#include "online_asr/routes.hpp"

namespace kiv::online_asr::routes {

// Not built yet: answered 501 until this module lands.
boost::asio::awaitable<http::Response> warm_up_handler(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> warm_drop_handler(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> channel_open_handler(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> channel_token_handler(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> channel_close_handler(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> channel_reconnect_handler(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> channel_status_handler(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }

}  // namespace kiv::online_asr::routes
