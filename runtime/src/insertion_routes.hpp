// Insertion, submission and context-read routes of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "support/http_types.hpp"

namespace kiv::insertion_routes {

boost::asio::awaitable<http::Response> insert_text(AppState state, http::Request req);
boost::asio::awaitable<http::Response> submit(AppState state, http::Request req);
boost::asio::awaitable<http::Response> read_selection(AppState state, http::Request req);
boost::asio::awaitable<http::Response> read_text_context(AppState state, http::Request req);

}  // namespace kiv::insertion_routes
