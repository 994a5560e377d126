// The watch API under /v1/watch/ on the phone-microphone listener: challenge, connect, the event feed,
// capture upload, availability and disconnect, as routes of the HTTP router the listener serves. The HTTP
// session (the control API's too) reads each request's body as its route says and writes the reply, which
// for the event stream goes on with pieces of body until the stream ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/http_server.hpp"

namespace kiv::phone_mic {
struct Shared;
}

namespace kiv::phone_mic::watch {

// A body written piece by piece after the head of a reply.
using BodyStream = http::BodyStream;

struct Reply {
    http::Response response;
    std::unique_ptr<BodyStream> stream;  // set: the body follows in pieces instead of `response.body`
};

// Registers the watch API's routes (paths below "/v1/watch/") on `router`. Their handlers take the
// client's address from the request's `peer`; a fault of the system's random source ends the calling
// task (no reply).
void add_routes(http::Router& router, std::shared_ptr<Shared> shared);

// Whether `authorization` (an Authorization header value) carries the session token of a watch
// connection that is live now. Changes nothing.
bool holds_session(Shared& shared, std::string_view authorization);

}  // namespace kiv::phone_mic::watch
