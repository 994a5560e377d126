// Insertion, submission and context-read routes of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "support/http_types.hpp"

namespace kiv::insertion_routes {

boost::asio::awaitable<http::Response> insert_text(http::Request req);
boost::asio::awaitable<http::Response> submit(http::Request req);
boost::asio::awaitable<http::Response> read_selection(http::Request req);
boost::asio::awaitable<http::Response> read_text_context(http::Request req);

}  // namespace kiv::insertion_routes
