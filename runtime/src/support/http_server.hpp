// HTTP/1.1 server of the control API: a route table with exact paths and `{name}` segments, a guard per
// route (the bearer check lives with the product), the framework answers in front of the handlers
// (404, 401 from the guard, 405 with Allow, 413, 415, 400), HEAD for GET, a handler cancelled when its
// client goes away, and graceful shutdown. The requests are served by the HTTP session the listener of
// phones and watches serves too (http_session_impl.hpp, over its own stream). Beast stays inside the
// support units; this header pulls in only Asio's awaitable and executor types.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"
#include "support/http_types.hpp"

namespace kiv::http {

namespace asio = boost::asio;

// A route handler. It runs on the connection's strand; when the client closes the connection while the
// handler runs, a terminal cancellation is emitted into the handler's coroutine, so its pending Asio
// waits complete with operation_aborted. A handler that throws is logged and answered with an empty 500,
// and the connection closes.
using Handler = std::function<asio::awaitable<Response>(Request)>;

// Runs before the handler (and before the 405 answer) of the routes on its path; a returned response is
// answered instead, before any of the body is read, and the connection closes when a body follows. The
// request has headers, path and params, but no body yet. A request that passed a guard marks its
// connection as one that showed its credentials (see ServerOptions::max_connections).
using Guard = std::function<std::optional<Response>(const Request&)>;

// What a client that leaves while its request's handler runs does to the handler. `Cancel` watches the
// socket during the handler (one more socket operation per request) and cancels the handler when the
// client is gone. `Ignore` suits a handler that answers at once or runs its work to completion anyway:
// its requests cost no watch, and it only loses its answer.
enum class OnDisconnect { Cancel, Ignore };

// How a route is served, beyond its method, pattern, body and handler.
struct RouteOptions {
    Guard guard;
    OnDisconnect on_disconnect = OnDisconnect::Cancel;
    std::size_t body_limit = kBodyLimit;  // largest body the route reads (see BodyKind)
    bool get_answers_head = true;         // a GET route also answers HEAD (unless HEAD has a route)
};

class Router {
public:
    // Registers `method` on `pattern`: an exact path whose segments are literals or `{name}` (one whole
    // segment). A path's guard is the guard of the route that matches the method; the 405 answer uses
    // the guard of the path's first route. Throws std::invalid_argument for a malformed pattern or a
    // route registered twice.
    Router& add(Method method, std::string_view pattern, BodyKind body, Handler handler, RouteOptions options);
    Router& add(Method method, std::string_view pattern, BodyKind body, Handler handler, Guard guard = {},
                OnDisconnect on_disconnect = OnDisconnect::Cancel) {
        return add(method, pattern, body, std::move(handler), RouteOptions{std::move(guard), on_disconnect});
    }

    struct Route {
        Method method;
        BodyKind body;
        Handler handler;
        Guard guard;
        OnDisconnect on_disconnect = OnDisconnect::Cancel;
        std::size_t body_limit = kBodyLimit;
        bool get_answers_head = true;
    };
    struct Segment {
        std::string text;  // literal text, or the parameter name
        bool param = false;
    };
    struct Path {
        std::string pattern;
        std::vector<Segment> segments;
        std::vector<Route> routes;  // in registration order
    };

    // The path entry for `path` (not decoded): literal segments win over `{name}` segments, left to right.
    const Path* match(std::string_view path) const;
    // The route of `entry` for `m` (a GET route serves HEAD when HEAD has no route of its own and the GET
    // route answers HEAD).
    static const Route* find_route(const Path& entry, Method m);
    // Value of the Allow header for `entry`, e.g. "GET,HEAD,POST".
    static std::string allow_header(const Path& entry);
    // Appends the `{name}` segments of `path` (which `entry` matched), percent-decoded, to `params`.
    // False when one of them is not valid UTF-8 once decoded (the others are appended all the same).
    static bool bind_params(const Path& entry, std::string_view path, HeaderList& params);

private:
    std::vector<Path> paths_;
};

struct ServerOptions {
    std::chrono::milliseconds idle_timeout{10'000};    // awaiting a whole request head (idle or begun)
    std::chrono::milliseconds read_timeout{30'000};    // a request body
    std::chrono::milliseconds write_timeout{60'000};   // sending one response
    std::size_t header_limit = 64 * 1024;              // request line and headers (431 above it)
    std::size_t drain_limit = 64 * 1024;               // unread body drained after an early answer
    // Connections served at once. When a new one arrives at the limit, a connection is closed to make
    // room: the oldest in its phase of those that never passed a route's guard (idle, reading a head,
    // or inside a request), else the one that has waited longest for its next request head. A
    // connection inside a request that passed a guard is never closed for room; when every connection
    // is such, the new one is closed at once.
    std::size_t max_connections = 256;
};

class Server {
public:
    // Resolves `host` and binds the first address that accepts a listener on `port` (0: the system
    // chooses). Fails with the last bind error, or "could not resolve to any address".
    // A strand given as `executor` is looked through: the acceptor and the connections run on the
    // executor underneath it, each connection on a strand of its own, so no request waits for another.
    static Result<Server> bind(asio::any_io_executor executor, std::string host, std::uint16_t port,
                               ServerOptions options = {});

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    std::uint16_t port() const;

    // Serves until `shutdown_signal` completes, then stops accepting, closes idle connections, lets each
    // connection finish the request in progress, and returns once the last connection has closed.
    // One call per server; the Server object may go away meanwhile. Stop it through `shutdown_signal`
    // (cancelling the returned coroutine is not a supported way to stop it).
    asio::awaitable<Status> serve(std::shared_ptr<const Router> router, asio::awaitable<void> shutdown_signal);

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kiv::http
