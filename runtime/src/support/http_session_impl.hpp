// Internal to the units that serve HTTP with Beast (http_server.cpp over a plain TCP stream for the control
// API, tls_front.cpp over the listener's TLS or plain front stream); it pulls in Beast, include it nowhere
// else. One HTTP/1.1 session: request heads and bodies read under limits and time-outs, the router's
// answers in front of the handlers (404, the guard's answer, 405 with Allow, 400 for a bad segment, 413,
// 415), 100-continue, the handler call, whole and streamed answers, keep-alive, and lingering after an
// early answer. What differs between the two servers comes from `Hooks`, a template parameter so that the
// control API's hot path makes no indirect call of its own per request.
//
// Hooks (every member is called on the session's strand):
//   bool stopping()                         the server stops: no further request, no keep-alive answer
//   bool peer_ended()                       the client's end of stream was seen between requests
//   std::optional<Duration> head_timeout(Duration usual)
//                                           how long the next head may take; none: the connection ends
//   void begin_head(const Parser* idle)     a head read starts (`idle`: nothing of it buffered yet)
//   void end_head()                         the head read is over, whatever its outcome
//   void prepare(Request&)                  fills in what the connection knows (the peer's address)
//   Intercept before_route(const Request&)  the server's own check ahead of the router
//   void passed_guard()                     a route's guard let the request through
//   void before_handler(const Router::Route&, const Request&)
//   bool after_handler(const Response*)     the handler ended (null: it threw); true: its client is gone
//   bool client_has_left()                  asked before writing an answer whose loss its handler hears of
//   void half_close()                       before lingering: no more bytes go out
//   void closing()                          the session ends
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/http_read_impl.hpp"
#include "support/http_server.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"
#include "support/text.hpp"

namespace kiv::http::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Duration = std::chrono::steady_clock::duration;
using Parser = bhttp::request_parser<bhttp::string_body>;

struct Options {
    Duration idle_timeout = std::chrono::seconds(10);   // awaiting a whole request head
    Duration read_timeout = std::chrono::seconds(30);   // a request body
    Duration write_timeout = std::chrono::seconds(60);  // one answer, or one piece of a streamed one
    Duration linger = std::chrono::seconds(2);          // reading what the client still sends before closing
    std::size_t header_limit = 64 * 1024;               // request line and headers (431 above it)
    std::uint64_t drain_limit = 64 * 1024;              // unread body read and dropped after an early answer
    // An early answer whose body is too large to drain is written before the connection closes; when
    // false, the connection closes without an answer.
    bool answer_undrained = true;
};

// What the session leaves to its caller.
struct Outcome {
    // A request the server's own check took for an upgrade: the caller takes the stream over.
    std::optional<Request> upgrade;
};

inline constexpr std::string_view kUnsupportedMediaType = "Expected request with `Content-Type: application/json`";
// A body at least this large leaves its buffers in the allocator's arenas: they are handed back soon.
inline constexpr std::size_t kLargeBody = 256 * 1024;

// The peer sent bytes that are not HTTP/1.1 (as opposed to leaving, timing out, or stopping early).
inline bool is_parse_error(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Tells a handler that its response did not reach the client.
inline void report_undelivered(std::function<void()> on_undelivered) {
    if (!on_undelivered) return;
    try {
        on_undelivered();
    } catch (const std::exception& e) {
        log_area("http", "undelivered-response callback failed: {}", e.what());
    } catch (...) {
    }
}

// Writes a streamed answer: the head (chunked; the connection closes after it), then each piece of the
// stream as one chunk until it ends, then the last chunk. A client that goes away or sends anything while
// the stream runs ends it (a peek at the socket; nothing is consumed). False when the head could not be
// written.
template <class Stream>
asio::awaitable<bool> write_streamed(Stream& stream, Response& res, unsigned version, bool head_only,
                                     Duration timeout) {
    auto& tcp = beast::get_lowest_layer(stream);
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
    wire::put_headers(out, res);
    out.keep_alive(false);
    out.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    tcp.expires_after(timeout);
    auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    tcp.expires_never();
    if (hec) co_return false;
    if (head_only) co_return true;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto peeked = std::make_shared<char>(0);
    tcp.socket().async_receive(asio::buffer(peeked.get(), 1), asio::ip::tcp::socket::message_peek,
                               [gone, peeked](error_code ec, std::size_t) {
                                   if (ec != asio::error::operation_aborted) gone->store(true);
                               });
    for (;;) {
        std::optional<std::string> piece = co_await res.stream->next(*gone);
        if (!piece) break;
        tcp.expires_after(timeout);
        auto [cec, cn] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(piece->data(), piece->size())),
                                                    asio::as_tuple(asio::use_awaitable));
        tcp.expires_never();
        if (cec) co_return true;
    }
    if (!gone->load()) {
        tcp.expires_after(timeout);
        co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
        tcp.expires_never();
    }
    co_return true;
}

// Serves requests on `stream` until the connection is to end (the caller closes it) or a request is
// taken for an upgrade. `buffer` holds what was read past the last request.
template <class Stream, class Hooks>
asio::awaitable<Outcome> serve(Stream& stream, beast::flat_buffer& buffer, const Router& router, const Options& options,
                               Hooks& hooks) {
    auto& tcp = beast::get_lowest_layer(stream);
    Outcome outcome;
    bool linger = false;  // input may be left unread when we close

    for (;;) {
        if (hooks.stopping()) break;

        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        // The length limit depends on the route, which is known only after the head: checked below.
        parser.body_limit(boost::none);

        // Nothing of the next request buffered: an idle keep-alive connection, which the idle time-out
        // and a stop end.
        const bool idle = buffer.size() == 0;
        if (idle && hooks.peer_ended()) break;  // the client has gone
        const std::optional<Duration> head_wait = hooks.head_timeout(options.idle_timeout);
        if (!head_wait) break;
        hooks.begin_head(idle ? &parser : nullptr);
        // What the parser has not consumed stays below the head limit.
        buffer.max_size(options.header_limit);
        tcp.expires_after(*head_wait);
        auto hec = co_await wire::read_request(stream, buffer, parser, wire::ReadUntil::Head);
        hooks.end_head();
        tcp.expires_never();
        if (hec) {
            if (!is_parse_error(hec)) break;  // peer gone, time-out, end of input, or out of memory
            const bool too_long = hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow;
            bhttp::response<bhttp::empty_body> bad{static_cast<bhttp::status>(too_long ? 431 : 400), 11};
            bad.keep_alive(false);
            bad.prepare_payload();
            tcp.expires_after(options.write_timeout);
            co_await bhttp::async_write(stream, bad, asio::as_tuple(asio::use_awaitable));
            tcp.expires_never();
            linger = true;
            break;
        }

        auto& head = parser.get();
        HeaderList fields;
        for (const auto& f : head) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        Request req = make_request(head.method_string(), head.target(), std::move(fields));
        hooks.prepare(req);
        const bool is_head = req.method == Method::Head;
        const bool expect_continue = iequals(trim_ows(head[bhttp::field::expect]), "100-continue");
        bool keep_alive = head.keep_alive();
        const unsigned version = head.version();
        const auto content_length = parser.content_length();

        Intercept own = hooks.before_route(req);
        std::optional<Response> early = std::move(own.answer);
        const bool upgrade = own.upgrade && !early;
        const Router::Route* route = nullptr;
        bool refused = false;  // the route's guard answered
        if (!early && !upgrade) {
            const Router::Path* entry = router.match(req.path);
            if (!entry) {
                early = Response::empty(404);
            } else {
                const bool bad_segment = !Router::bind_params(*entry, req.path, req.params);
                route = Router::find_route(*entry, req.method);
                const Guard& guard = route ? route->guard : entry->routes.front().guard;
                if (guard) {
                    early = guard(req);
                    refused = early.has_value();
                    if (!refused) hooks.passed_guard();
                }
                if (early) {
                } else if (!route) {
                    early = Response::empty(405).with_header("Allow", Router::allow_header(*entry));
                } else if (bad_segment) {
                    early = invalid_path_segment();
                }
            }
        }
        const bool routed = !early && !upgrade;

        // Body: a route that wants one reads it (after the media type and length checks); any other route
        // has it read and thrown away; an early answer (or an upgrade) drains a small body or closes the
        // connection, and a guard's answer closes it without reading any of the body.
        bool wants_body = false;
        bool read_body = false;
        bool empty_over_limit = false;  // a body over the limit goes to the handler empty (RawOrEmpty)
        bool too_large = false;         // answered 413 from the declared length: never drained
        bool undrained = false;         // an early answer's body is not read
        std::uint64_t limit = route ? route->body_limit : kBodyLimit;
        if (routed) {
            const bool json =
                route->body == BodyKind::Json || (route->body == BodyKind::OptionalJson && req.has_content_type);
            empty_over_limit = route->body == BodyKind::RawOrEmpty;
            wants_body = json || route->body == BodyKind::Raw || empty_over_limit;
            if (json && !is_json_content_type(head[bhttp::field::content_type])) {
                early = Response::text(415, std::string(kUnsupportedMediaType));
            } else if (wants_body && !empty_over_limit && content_length && *content_length > limit) {
                early = payload_too_large();
                too_large = true;
            } else if (!parser.is_done()) {
                if ((!wants_body || empty_over_limit) && content_length && *content_length > limit) {
                    keep_alive = false;  // too large to read; the handler ignores it or gets none
                    linger = true;
                } else {
                    read_body = true;
                }
            }
        }
        const bool answered_early = early.has_value() || upgrade;
        if (answered_early && !parser.is_done()) {
            // A body of declared length within the drain limit, or a chunked one (cut off at the limit).
            if (!refused && !too_large && !expect_continue && (!content_length || *content_length <= options.drain_limit)) {
                read_body = true;
                limit = options.drain_limit;
            } else {
                keep_alive = false;
                linger = true;
                undrained = !too_large && !refused && !expect_continue;  // too large to drain
            }
        }

        if (read_body) {
            if (expect_continue && !answered_early) {
                bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
                tcp.expires_after(options.write_timeout);
                auto [cec, cn] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
                tcp.expires_never();
                if (cec) break;
            }
            parser.body_limit(limit);
            // Of a chunked body, only a chunk-size line or the trailer section waits unconsumed.
            buffer.max_size(parser.chunked() ? wire::kChunkLineLimit : options.header_limit);
            tcp.expires_after(options.read_timeout);
            auto bec = co_await wire::read_request(stream, buffer, parser, wire::ReadUntil::Message);
            tcp.expires_never();
            if (bec == bhttp::error::body_limit) {
                keep_alive = false;
                linger = true;
                if (answered_early) undrained = true;
                if (wants_body && !empty_over_limit && !answered_early) early = payload_too_large();
            } else if (is_parse_error(bec)) {
                keep_alive = false;
                linger = true;
                undrained = false;
                early = Response::empty(400);
            } else if (bec) {
                break;  // peer gone, time-out or out of memory in the middle of the body
            } else if (wants_body && !answered_early) {
                req.body = std::move(parser.get().body());
            }
        }
        if (undrained && !options.answer_undrained) {
            linger = false;
            break;
        }
        if (upgrade && !early) {
            hooks.closing();
            outcome.upgrade = std::move(req);
            co_return outcome;
        }
        // A large body leaves its buffers (and whatever its reading built) in the allocator's arenas.
        const bool large_body = req.body.size() >= kLargeBody;

        Response res;
        if (early) {
            res = std::move(*early);
        } else {
            // The handler runs inside this coroutine (no extra task per request).
            hooks.before_handler(*route, req);
            std::optional<Response> answer;
            std::string what;
            try {
                answer = co_await route->handler(std::move(req));
            } catch (const std::exception& e) {
                try {
                    what = e.what();
                } catch (...) {  // out of memory: the answer is an empty 500 all the same
                }
            } catch (...) {
                what = "unknown exception";
            }
            const bool client_gone = hooks.after_handler(answer ? &*answer : nullptr);
            if (large_body) release_free_memory_soon();
            if (client_gone) {
                if (answer) report_undelivered(std::move(answer->on_undelivered));
                // Clear the cancelled state so the connection can still close in an orderly way.
                co_await asio::this_coro::reset_cancellation_state();
                break;
            }
            if (answer) {
                res = std::move(*answer);
            } else {
                log_area("http", "request handler failed: {}", what);
                res = Response::empty(500);
                keep_alive = false;
            }
        }

        auto on_undelivered = std::move(res.on_undelivered);
        if (on_undelivered && hooks.client_has_left()) {
            report_undelivered(std::move(on_undelivered));
            break;
        }
        if (res.stream) {
            const bool written = co_await write_streamed(stream, res, version, is_head, options.write_timeout);
            if (!written) report_undelivered(std::move(on_undelivered));
            break;
        }
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
        wire::put_headers(out, res);
        out.keep_alive(keep_alive && !hooks.stopping());
        if (!wire::status_has_body(res.status)) {
            out.erase(bhttp::field::content_length);
        } else {
            out.body() = std::move(res.body);
            out.prepare_payload();
        }
        tcp.expires_after(options.write_timeout);
        error_code wec;
        if (is_head) {
            bhttp::response_serializer<bhttp::string_body> sr{out};
            std::tie(wec, std::ignore) =
                co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        } else {
            std::tie(wec, std::ignore) = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        }
        tcp.expires_never();
        if (wec) {
            report_undelivered(std::move(on_undelivered));
            break;
        }
        if (!out.keep_alive()) break;
    }

    hooks.closing();
    if (linger && tcp.socket().is_open()) {
        // Read the rest of the input and throw it away until the peer closes or the time passes, so that
        // closing does not reset a connection whose answer the peer has not read yet.
        hooks.half_close();
        tcp.expires_after(options.linger);
        std::vector<char> sink(16 * 1024);
        for (;;) {
            auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (rec) break;
        }
        tcp.expires_never();
    }
    co_return outcome;
}

}  // namespace kiv::http::session
