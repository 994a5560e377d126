// Internal to the HTTP session (http_session_impl.hpp) and the fuzz target of its request reading; it
// pulls in Beast, include it nowhere else. A response's headers onto a Beast head, and reading a request
// head or a whole request into a parser with the parsing and every allocation it makes done inside the
// calling coroutine, so that running out of memory ends in an error the caller answers, never in an
// exception thrown out of an I/O completion (which would leave the connection open, unanswered and
// counted). What the parser has not consumed yet stays in a buffer capped by `max_size`: with a cap, no
// line the parser must see whole (a request head, a chunk-size line with its extensions, the trailer
// section) can grow past it.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "support/http_types.hpp"

namespace kiv::http::wire {

// Longest chunk-size line (extensions included) and longest trailer section that a chunked body may
// have: what is not consumed of the body stays below this, so the read buffer is capped at it.
inline constexpr std::size_t kChunkLineLimit = 4096;

// Whether an answer with `status` carries a body (not 1xx, 204 or 304).
inline bool status_has_body(unsigned status) { return status / 100 != 1 && status != 204 && status != 304; }

// The Content-Type and the extra headers of `res` onto a Beast response head.
template <class Fields>
void put_headers(Fields& out, const Response& res) {
    if (!res.content_type.empty()) out.set(boost::beast::http::field::content_type, res.content_type);
    for (const auto& [name, value] : res.headers) out.insert(name, value);
}

enum class ReadUntil { Head, Message };

// Reads into `parser` until its head (or the whole message) is done. Fails with the parser's error, the
// stream's, `end_of_stream` when the peer ends before a byte of the message, `buffer_overflow` when the
// buffer is full and the parser still needs more, and `asio::error::no_memory` when an allocation
// failed (the parser is unusable then).
template <class Stream, class Parser>
boost::asio::awaitable<boost::system::error_code> read_request(Stream& stream, boost::beast::flat_buffer& buffer,
                                                               Parser& parser, ReadUntil until) {
    namespace bhttp = boost::beast::http;
    using boost::system::error_code;
    parser.eager(until == ReadUntil::Message);
    auto done = [&] { return until == ReadUntil::Head ? parser.is_header_done() : parser.is_done(); };
    try {
        for (;;) {
            if (done()) co_return error_code{};
            if (buffer.size() != 0) {
                error_code ec;
                const std::size_t used = parser.put(buffer.data(), ec);
                buffer.consume(used);
                if (ec && ec != bhttp::error::need_more) co_return ec;
                if (!ec && used != 0) continue;
            }
            // The parser needs more while the buffer holds its cap (or more: a cap lowered since).
            if (buffer.size() >= buffer.max_size()) co_return error_code(bhttp::error::buffer_overflow);
            const std::size_t size = boost::beast::read_size(buffer, 65536);
            if (size == 0) co_return error_code(bhttp::error::buffer_overflow);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(size),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
            buffer.commit(n);
            if (ec == boost::asio::error::eof) {
                if (!parser.got_some()) co_return error_code(bhttp::error::end_of_stream);
                error_code eof;
                parser.put_eof(eof);
                if (eof) co_return eof;
                continue;
            }
            if (ec) co_return ec;
        }
    } catch (const std::bad_alloc&) {
        co_return error_code(boost::asio::error::no_memory);
    } catch (const std::length_error&) {
        co_return error_code(boost::asio::error::no_memory);
    }
}

}  // namespace kiv::http::wire
