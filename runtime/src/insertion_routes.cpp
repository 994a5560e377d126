#include "insertion_routes.hpp"

namespace kiv::insertion_routes {

// Not built yet: answered 501 until this module lands.
boost::asio::awaitable<http::Response> insert_text(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> submit(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> read_selection(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> read_text_context(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }

}  // namespace kiv::insertion_routes
