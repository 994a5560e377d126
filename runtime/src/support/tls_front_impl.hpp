// Internal to tls_front.cpp and ws_connection.cpp (the WebSocket side takes the front's stream over):
// the front's state and the TLS server configuration. It pulls in Beast; include it nowhere else.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "support/tls_front.hpp"

namespace kiv::ws {

struct TlsServerConfig {
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
};

}  // namespace kiv::ws

namespace kiv::front {

using FrontStrand = boost::asio::strand<boost::asio::any_io_executor>;
using FrontStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct TlsFront::Impl {
    Impl(FrontStrand s, boost::asio::ip::tcp::socket sock, std::shared_ptr<ws::TlsServerConfig> config)
        : strand(std::move(s)), tls(std::move(config)), stream(boost::beast::tcp_stream(std::move(sock)), tls->ctx) {}

    FrontStrand strand;
    std::shared_ptr<ws::TlsServerConfig> tls;  // declared before the stream: outlives it
    FrontStream stream;
    boost::beast::flat_buffer buffer;
    // The parser of the request whose head was read last.
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
};

struct FrontAccess {
    // Takes the state out of the front (which is empty afterwards).
    static std::shared_ptr<TlsFront::Impl> take(TlsFront& f) { return std::move(f.impl_); }
};

}  // namespace kiv::front
