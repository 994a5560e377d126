// Session routes of the control API: start, late attachment of recognition, stop, early capture
// release, cancel and levels.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "sessions/sessions.hpp"
#include "support/http_types.hpp"

namespace kiv::sessions::routes {

// The answer to a failed session request: the status of its kind and its text as a plain-text body.
struct ErrorReply {
    unsigned status = 500;
    std::string body;
    bool operator==(const ErrorReply&) const = default;
};
ErrorReply error_reply(const SessionError& error);

boost::asio::awaitable<http::Response> start_session(State state, http::Request req);
boost::asio::awaitable<http::Response> attach_online_asr(State state, http::Request req);
boost::asio::awaitable<http::Response> stop_session(State state, http::Request req);
boost::asio::awaitable<http::Response> release_capture(State state, http::Request req);
boost::asio::awaitable<http::Response> cancel_session(State state, http::Request req);
boost::asio::awaitable<http::Response> session_levels(State state, http::Request req);

}  // namespace kiv::sessions::routes
