// The one bench unit that instantiates Beast HTTP for the bare baseline server.
#include "bare/bare_beast_server.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace kiv::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Read a request, write the answer, repeat while the client keeps the connection.
asio::awaitable<void> session(beast::tcp_stream stream) {
    // Outlives the single request, because a read may take in bytes of the next one, which must be
    // kept for the following round.
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request<bhttp::string_body> req;
        // Set once per round, so the 30 seconds cover both the wait for a request and the write of
        // its answer.
        stream.expires_after(std::chrono::seconds(30));
        // as_tuple returns errors as values: a client that hangs up or a timeout ends the loop
        // without an exception.
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
        res.set(bhttp::field::content_type, "application/json");
        res.keep_alive(req.keep_alive());
        res.body() = kHealthBody;
        // Sets Content-Length from the body, so it must follow the body's assignment; a keep-alive
        // client needs it to find the end of the answer.
        res.prepare_payload();
        auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> serve_bare_beast(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // A closed acceptor ends the loop; after other errors it accepts again.
            if (!acceptor.is_open()) co_return;
            continue;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Taken before the call below, since its arguments have no fixed order and one of them
        // moves the socket away.
        auto ex = socket.get_executor();
        asio::co_spawn(ex, session(beast::tcp_stream(std::move(socket))), asio::detached);
    }
}

}  // namespace kiv::bench
