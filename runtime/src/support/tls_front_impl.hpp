// Internal to tls_front.cpp and ws_connection.cpp (the WebSocket side takes the front's stream over):
// the front's state and the TLS server configuration. It pulls in Beast; include it nowhere else.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/async_result.hpp>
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

// The front's byte stream: TLS over TCP, or TCP alone for a front without a TLS configuration. One
// type for both, so that Beast's HTTP and WebSocket code is instantiated once and serves either; only
// the lowest reads and writes choose their layer at run time.
class FrontStream {
public:
    using Tcp = boost::beast::tcp_stream;
    using Tls = boost::beast::ssl_stream<Tcp>;
    using executor_type = Tcp::executor_type;

    // TLS with `tls`'s context; plain TCP when it is null.
    FrontStream(Tcp tcp, boost::asio::ssl::context* tls)
        : layers_(tls ? Layers(std::in_place_type<Tls>, std::move(tcp), *tls)
                      : Layers(std::in_place_type<Tcp>, std::move(tcp))) {}

    executor_type get_executor() noexcept { return next_layer().get_executor(); }
    // The TCP stream, under TLS or alone (Beast's lowest layer, which carries the deadlines).
    Tcp& next_layer() noexcept {
        if (Tls* t = tls()) return t->next_layer();
        return std::get<Tcp>(layers_);
    }
    // The TLS layer; null for a plain front.
    Tls* tls() noexcept { return std::get_if<Tls>(&layers_); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (Tls* t = tls()) {
                    t->async_read_some(b, std::move(handler));
                } else {
                    std::get<Tcp>(layers_).async_read_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (Tls* t = tls()) {
                    t->async_write_some(b, std::move(handler));
                } else {
                    std::get<Tcp>(layers_).async_write_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

private:
    using Layers = std::variant<Tcp, Tls>;
    Layers layers_;
};

struct TlsFront::Impl {
    Impl(FrontStrand s, boost::asio::ip::tcp::socket sock, std::shared_ptr<ws::TlsServerConfig> config)
        : strand(std::move(s)),
          tls(std::move(config)),
          stream(boost::beast::tcp_stream(std::move(sock)), tls ? &tls->ctx : nullptr) {}

    FrontStrand strand;
    std::shared_ptr<ws::TlsServerConfig> tls;  // declared before the stream: outlives it; null: plain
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
