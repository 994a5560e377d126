// Internal to tls_front.cpp and the WebSocket units (which take the front's stream over, and use its
// stream type for client connections too): the front's state and the TLS server configuration. It
// pulls in Beast; include it nowhere else.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "support/tls_front.hpp"

namespace kiv::ws {

struct TlsServerConfig {
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
};

}  // namespace kiv::ws

namespace kiv::front {

using FrontStrand = boost::asio::strand<boost::asio::any_io_executor>;

// A completion handler of a read or write, type-erased, with the original handler's executor and
// cancellation slot. (The library's own erased handler has an executor that cannot be asked for
// non-blocking execution, which the TCP stream needs.) The storage is released before the call.
class IoHandler {
public:
    using executor_type = boost::asio::any_io_executor;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    template <class Handler>
    IoHandler(Handler&& handler, const executor_type& fallback)
        : executor_(boost::asio::get_associated_executor(handler, fallback)),
          slot_(boost::asio::get_associated_cancellation_slot(handler)),
          continuation_(boost_asio_handler_cont_helpers::is_continuation(handler)),
          call_(new Call<std::decay_t<Handler>>(std::forward<Handler>(handler))) {}
    IoHandler(IoHandler&&) noexcept = default;
    IoHandler& operator=(IoHandler&&) noexcept = default;
    ~IoHandler() = default;

    executor_type get_executor() const noexcept { return executor_; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

    // The wrapped handler's continuation hint, passed on: a completion that continues the same task (the
    // next read of a loop) then runs on the thread that finished the operation instead of waking another.
    friend bool asio_handler_is_continuation(IoHandler* h) { return h->continuation_; }

    void operator()(boost::system::error_code ec, std::size_t n) {
        CallBase* c = call_.release();
        c->invoke(ec, n);
    }

private:
    struct CallBase {
        virtual ~CallBase() = default;
        // Moves the handler out, frees this, then calls the handler.
        virtual void invoke(boost::system::error_code ec, std::size_t n) = 0;
    };
    template <class Handler>
    struct Call final : CallBase {
        explicit Call(Handler&& h) : handler(std::move(h)) {}
        void invoke(boost::system::error_code ec, std::size_t n) override {
            Handler h(std::move(handler));
            delete this;
            std::move(h)(ec, n);
        }
        Handler handler;
    };

    executor_type executor_;
    cancellation_slot_type slot_;
    bool continuation_ = false;
    std::unique_ptr<CallBase> call_;
};

// At most `kMax` non-empty buffers of a sequence, by value: the type-erased reads and writes below take
// the first ones of a longer sequence (a read or write may always do less than asked).
template <class Buffer>
struct BufferList {
    static constexpr std::size_t kMax = 16;
    std::array<Buffer, kMax> items{};
    std::size_t count = 0;

    const Buffer* begin() const noexcept { return items.data(); }
    const Buffer* end() const noexcept { return items.data() + count; }

    template <class Sequence>
    static BufferList from(const Sequence& seq) {
        BufferList out;
        for (auto it = boost::asio::buffer_sequence_begin(seq), e = boost::asio::buffer_sequence_end(seq);
             it != e && out.count < kMax; ++it) {
            Buffer b(*it);
            if (b.size() != 0) out.items[out.count++] = b;
        }
        return out;
    }
};

// The front's byte stream: TLS over TCP, or TCP alone for a front without a TLS configuration. One
// type for both, so that Beast's HTTP and WebSocket code is instantiated once and serves either. The
// lowest reads and writes choose their layer at run time, behind one type-erased completion handler:
// the TLS and TCP operations are instantiated once, in tls_front.cpp, whatever the operation above them.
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
                read_some(BufferList<boost::asio::mutable_buffer>::from(b), IoHandler(std::move(handler), get_executor()));
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                write_some(BufferList<boost::asio::const_buffer>::from(b), IoHandler(std::move(handler), get_executor()));
            },
            token, buffers);
    }

private:
    void read_some(BufferList<boost::asio::mutable_buffer> buffers, IoHandler handler);
    void write_some(BufferList<boost::asio::const_buffer> buffers, IoHandler handler);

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
    boost::beast::flat_buffer buffer;  // what was read past the last request
};

struct FrontAccess {
    // Takes the state out of the front (which is empty afterwards).
    static std::shared_ptr<TlsFront::Impl> take(TlsFront& f) { return std::move(f.impl_); }
};

}  // namespace kiv::front
