// Plain request and response values of the HTTP server. Route handlers and guards see only these;
// the wire handling lives in http_server.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/text.hpp"

namespace kiv::http {

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

// "GET", "POST", ... ("OTHER" for Method::Other).
std::string_view method_name(Method m);
// The method of a request line's method text (case-sensitive); Method::Other for any other.
Method method_from_text(std::string_view text);

// What a route reads from the request body, at most the route's body limit (kBodyLimit unless the route
// says otherwise).
//  None          the body is ignored (it is still read and thrown away, or the connection closes).
//  Json          a JSON body is required: Content-Type must be JSON (else 415), at most the limit (else 413).
//  OptionalJson  without a Content-Type header the handler gets no body; otherwise as Json.
//  Raw           the body as sent, whatever its Content-Type; one over the limit is answered 413.
//  RawOrEmpty    as Raw, but one over the limit is handed over empty (the handler refuses it) and the
//                connection closes after the answer.
enum class BodyKind { None, Json, OptionalJson, Raw, RawOrEmpty };

// Largest request body a route that reads a body accepts unless it sets its own limit (2 MiB).
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// A response body written piece by piece after the head (chunked; the connection closes after it).
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next piece, or nothing at the end. Waits for as long as the stream has nothing to say, and
    // gives nothing soon after `client_gone` is set (the writer sets it when the client goes away).
    virtual boost::asio::awaitable<std::optional<std::string>> next(const std::atomic<bool>& client_gone) = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    Method method = Method::Get;
    std::string method_text;   // as sent, e.g. "GET"
    std::string target;        // request target as sent: path plus "?query"
    std::string path;          // target up to '?', not decoded
    std::string query;         // text after '?', without it; empty when none
    HeaderList params;         // `{name}` segments of the route, percent-decoded (valid UTF-8)
    HeaderList headers;        // in arrival order
    std::string body;          // empty for routes without a body
    bool has_content_type = false;
    std::string peer;          // the client's IP address (no port) where the server answers by address

    // First header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
    // Decoded path parameter of that name.
    std::optional<std::string_view> param(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    std::string content_type;  // no Content-Type header when empty
    std::string body;
    HeaderList headers;        // extra headers, written as given
    // Called by the server exactly once when the handler produced this response but it could not be
    // delivered: the client was gone before or while it was written. Not called for a response that was
    // written, nor for one the server gives in front of the handlers.
    std::function<void()> on_undelivered;
    // Set: the body follows in pieces from this stream instead of `body`.
    std::shared_ptr<BodyStream> stream;

    static Response json(unsigned status, std::string body);  // application/json
    static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
    static Response empty(unsigned status);                   // no body, no Content-Type

    Response& with_header(std::string name, std::string value) & {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Response&& with_header(std::string name, std::string value) && {
        headers.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }
    // First extra header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

// What a server's own check of a request head decides before the router sees it (the listener's
// WebSocket upgrade): the router answers (neither set), the connection is handed over to the caller for
// an upgrade, or `answer` is given instead.
struct Intercept {
    bool upgrade = false;
    std::optional<Response> answer;
};

// A request without body from its method text, target and headers: path and query split at the first
// '?', `has_content_type` from the headers.
Request make_request(std::string_view method_text, std::string_view target, HeaderList headers);

// The answer to a JSON body the route's reader refused: 400 "Failed to parse the request body as JSON: <msg>"
// for a syntax error, 422 "Failed to deserialize the JSON body into the target type: <msg>" otherwise.
Response json_rejection(bool syntax, std::string_view message);

// The framework's answers given in front of a route's handler, with their texts: 413 "Failed to buffer
// the request body: length limit exceeded" and 400 "Invalid URL: path segment is not valid UTF-8".
Response payload_too_large();
Response invalid_path_segment();

// True for "application/json" and "application/<x>+json", parameters allowed, case-insensitive.
bool is_json_content_type(std::string_view value);

// ASCII case-insensitive equality (header names): the toolbox's.
using ::kiv::iequals;

}  // namespace kiv::http
