// fuzz-sources: support/text.cpp
// The request reading of the one HTTP session (head, then the body, chunked or not), over a stream that
// hands the input over in pieces. The first input byte sets the piece size, the rest is what a client
// sends on one keep-alive connection: requests are read one after another as a server does, with the
// buffer capped at the head limit for a head and at the chunk-line limit for a chunked body. Whatever the
// bytes, nothing escapes the reader, the buffer never holds more than its cap, and a body read whole is
// within its limit. (The reader is header-only; the one source named links the fuzz build's library
// with Asio's compiled part, not the whole program.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/http_read_impl.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kFuzzHeadLimit = 8 * 1024;
constexpr std::uint64_t kFuzzBodyLimit = 64 * 1024;

// A read-only stream over the fuzz input: at most `step` bytes per read, then end of stream.
struct PieceStream {
    using executor_type = asio::io_context::executor_type;
    executor_type ex;
    std::string_view rest;
    std::size_t step;

    executor_type get_executor() const { return ex; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                error_code ec;
                std::size_t n = 0;
                if (rest.empty()) {
                    ec = asio::error::eof;
                } else {
                    n = asio::buffer_copy(b, asio::buffer(rest.data(), std::min(step, rest.size())));
                    rest.remove_prefix(n);
                }
                asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }
};

asio::awaitable<void> read_all(PieceStream& stream) {
    namespace wire = kiv::http::wire;
    boost::beast::flat_buffer buffer;
    for (int requests = 0; requests < 64; ++requests) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(kFuzzHeadLimit));
        parser.body_limit(boost::none);
        buffer.max_size(kFuzzHeadLimit);
        auto ec = co_await wire::read_request(stream, buffer, parser, wire::ReadUntil::Head);
        if (buffer.size() > kFuzzHeadLimit) __builtin_trap();
        if (ec) co_return;
        if (!parser.is_header_done()) __builtin_trap();
        if (!parser.is_done()) {
            if (auto length = parser.content_length(); length && *length > kFuzzBodyLimit) co_return;
            parser.body_limit(kFuzzBodyLimit);
            buffer.max_size(parser.chunked() ? wire::kChunkLineLimit : kFuzzHeadLimit);
            ec = co_await wire::read_request(stream, buffer, parser, wire::ReadUntil::Message);
            if (buffer.size() > kFuzzHeadLimit) __builtin_trap();
            if (ec) co_return;
        }
        if (!parser.is_done() || parser.get().body().size() > kFuzzBodyLimit) __builtin_trap();
        if (!parser.get().keep_alive()) co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    asio::io_context io;
    PieceStream stream{io.get_executor(),
                       std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                       static_cast<std::size_t>(data[0]) + 1};
    // An exception out of the reader is rethrown here and ends the run as a crash.
    asio::co_spawn(io, read_all(stream), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return 0;
}
