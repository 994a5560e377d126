// The watch API under /v1/watch/ on the phone-microphone listener: challenge, connect, the event feed,
// capture upload, availability and disconnect, answered by one router per TLS connection. The connection
// server (server.cpp) asks the router how to read a request's body, reads it, and writes the reply, which
// for the event stream goes on with pieces of body until the stream ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/http_types.hpp"

namespace kiv::phone_mic {
struct Shared;
}

namespace kiv::phone_mic::watch {

// How the HTTP layer reads the body of a routed request.
//  Ignore  the handler does not look at it: read and dropped up to `limit`, else the connection closes.
//  Json    handed over up to `limit`; a longer body is handed over empty (the handler refuses it).
//  Raw     handed over up to `limit`; a longer one is answered 413 before the handler runs.
enum class BodyRule { Ignore, Json, Raw };

struct RoutePlan {
    enum class Kind { Route, NotFound, MethodNotAllowed } kind = Kind::NotFound;
    BodyRule body = BodyRule::Ignore;
    std::size_t limit = 0;
    std::string allow;  // MethodNotAllowed: the value of the Allow header
};

// A body written piece by piece after the head of a reply.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next piece, or nothing at the end. Waits for as long as the stream has nothing to say, and
    // gives nothing soon after `client_gone` is set (the writer sets it when the client goes away).
    virtual boost::asio::awaitable<std::optional<std::string>> next(const std::atomic<bool>& client_gone) = 0;
};

struct Reply {
    http::Response response;
    std::unique_ptr<BodyStream> stream;  // set: the body follows in pieces instead of `response.body`
};

class Router {
public:
    // `peer` is the IP address (without port) of the TLS connection's client.
    Router(std::shared_ptr<Shared> shared, std::string peer);

    // What a request for `method` on `path` (a path below "/v1/watch/") needs before its handler runs.
    RoutePlan plan(http::Method method, std::string_view path) const;
    // Answers a request that `plan` routed. Never fails; a fault of the system's random source ends the
    // calling task (no reply).
    boost::asio::awaitable<Reply> handle(http::Request request) const;
    // Whether `authorization` (an Authorization header value) carries the session token of a watch
    // connection that is live now. Changes nothing.
    bool holds_session(std::string_view authorization) const;

private:
    std::shared_ptr<Shared> shared_;
    std::string peer_;
};

}  // namespace kiv::phone_mic::watch
