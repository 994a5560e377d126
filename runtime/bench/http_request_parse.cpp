// Reading one request with the reader both HTTP fronts share: a request head like the shell's, a JSON
// POST with a length, and the same body chunked with a trailer. The bytes come from memory, one read
// each, so the figure is the parsing and the reader's own cost per request (no socket).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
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

// Hands the same request over again and again, as a keep-alive client sending it in a loop would.
struct RepeatStream {
    using executor_type = asio::io_context::executor_type;
    executor_type ex;
    std::string_view request;
    std::size_t pos = 0;  // where in `request` the next read goes on

    executor_type get_executor() const { return ex; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                const std::size_t n = asio::buffer_copy(b, asio::buffer(request.substr(pos).data(), request.size() - pos));
                pos = (pos + n) % request.size();
                asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
            },
            token, buffers);
    }
};

asio::awaitable<void> read_requests(benchmark::State& state, RepeatStream& stream) {
    namespace wire = kiv::http::wire;
    boost::beast::flat_buffer buffer;
    for (auto _ : state) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(boost::none);
        buffer.max_size(64 * 1024);
        auto ec = co_await wire::read_request(stream, buffer, parser, wire::ReadUntil::Head);
        if (!ec && !parser.is_done()) {
            parser.body_limit(2 * 1024 * 1024);
            buffer.max_size(parser.chunked() ? wire::kChunkLineLimit : 64 * 1024);
            ec = co_await wire::read_request(stream, buffer, parser, wire::ReadUntil::Message);
        }
        if (ec) {
            state.SkipWithError(ec.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(parser.get().body().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.request.size()));
}

void run(benchmark::State& state, std::string_view request) {
    asio::io_context io;
    RepeatStream stream{io.get_executor(), request};
    asio::co_spawn(io, read_requests(state, stream), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

constexpr std::string_view kHealth =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1:40123\r\nUser-Agent: node\r\nAccept: */*\r\n"
    "Connection: keep-alive\r\n\r\n";

const std::string& json_post() {
    static const std::string request = [] {
        const std::string body = R"({"sessionId":"3f9c2a10-8b7e-4d2c-9a55-0c1d2e3f4a5b","mode":"dictation","language":"en"})";
        return "POST /sessions/start HTTP/1.1\r\nHost: 127.0.0.1:40123\r\nAuthorization: Bearer "
               "0123456789abcdef0123456789abcdef\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    return request;
}

const std::string& chunked_post() {
    static const std::string request =
        "POST /v1/watch/availability HTTP/1.1\r\nHost: 192.168.1.20:7000\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n"
        "14\r\n{\"available\":true,  \r\n"
        "6;note=x\r\n\"a\":1}\r\n"
        "0\r\nX-Check: 1\r\n\r\n";
    return request;
}

void BM_ReadHealthHead(benchmark::State& state) { run(state, kHealth); }
void BM_ReadJsonPost(benchmark::State& state) { run(state, json_post()); }
void BM_ReadChunkedPost(benchmark::State& state) { run(state, chunked_post()); }

BENCHMARK(BM_ReadHealthHead);
BENCHMARK(BM_ReadJsonPost);
BENCHMARK(BM_ReadChunkedPost);

}  // namespace

BENCHMARK_MAIN();
