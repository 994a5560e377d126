// The one unit that instantiates Beast HTTP over the server-side front stream (TLS or plain).
#include "support/tls_front.hpp"


#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include "support/http_session_impl.hpp"
#include "support/tls_front_impl.hpp"

namespace kiv::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr const char* kKeyExchangeGroups = "X25519:P-256";

// Arms the stream's deadline for one operation and clears it when the operation is over.
class Deadline {
public:
    Deadline(FrontStream& s, Timeout t) : tcp_(beast::get_lowest_layer(s)) { tcp_.expires_after(t); }
    ~Deadline() { tcp_.expires_never(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    beast::tcp_stream& tcp_;
};

}  // namespace

void FrontStream::read_some(BufferList<asio::mutable_buffer> buffers, IoHandler handler) {
    if (Tls* t = tls()) {
        t->async_read_some(buffers, std::move(handler));
    } else {
        std::get<Tcp>(layers_).async_read_some(buffers, std::move(handler));
    }
}

void FrontStream::write_some(BufferList<asio::const_buffer> buffers, IoHandler handler) {
    if (Tls* t = tls()) {
        t->async_write_some(buffers, std::move(handler));
    } else {
        std::get<Tcp>(layers_).async_write_some(buffers, std::move(handler));
    }
}

TlsFront::TlsFront(tcp::socket socket, std::shared_ptr<ws::TlsServerConfig> tls) {
    FrontStrand strand = asio::make_strand(socket.get_executor());
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    tcp::socket own(strand, protocol, socket.release());
    impl_ = std::make_shared<Impl>(std::move(strand), std::move(own), std::move(tls));
    if (auto* t = impl_->stream.tls()) {
        // Key exchange over X25519 or P-256 only, in TLS 1.3 and 1.2: the finite-field groups cost the
        // server a hundred times the CPU of X25519 for a hello that costs the sender nothing.
        if (SSL_set1_groups_list(t->native_handle(), kKeyExchangeGroups) != 1) impl_->stream.next_layer().close();
    }
}

TlsFront::TlsFront(TlsFront&&) noexcept = default;
TlsFront& TlsFront::operator=(TlsFront&&) noexcept = default;
TlsFront::~TlsFront() = default;

asio::any_io_executor TlsFront::executor() const { return impl_ ? asio::any_io_executor(impl_->strand) : asio::any_io_executor(); }

asio::awaitable<Status> TlsFront::handshake(Timeout timeout) {
    auto keep = impl_;
    if (!keep) co_return fail("no connection");
    auto* tls = keep->stream.tls();
    if (!tls) co_return Status{};
    Deadline d(keep->stream, timeout);
    auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, tuple_awaitable);
    if (ec) co_return failf("TLS handshake: {}", ec.message());
    co_return Status{};
}

namespace {

// The listener's side of the shared session: its hooks behind `SessionHooks`, the rest as the control
// API has it where the listener has nothing of its own (the stop closes the stream; places are the
// connection gate's).
struct FrontSessionHooks {
    SessionHooks& hooks;
    beast::tcp_stream& tcp;

    bool stopping() const { return false; }
    bool peer_ended() const { return false; }
    std::optional<http::session::Duration> head_timeout(http::session::Duration usual) {
        return hooks.head_timeout(usual);
    }
    void begin_head(const http::session::Parser*) {}
    void end_head() {}
    void prepare(http::Request& req) const { req.peer = hooks.peer(); }
    http::Intercept before_route(const http::Request& req) { return hooks.before_route(req); }
    void passed_guard() {}
    void before_handler(const http::Router::Route&, const http::Request& req) { hooks.before_handler(req); }
    bool after_handler(const http::Response* res) {
        hooks.after_handler(res);
        return false;
    }
    bool client_has_left() const { return false; }
    void half_close() {
        boost::system::error_code ec;
        tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    void closing() {}
};

}  // namespace

asio::awaitable<std::optional<http::Request>> TlsFront::serve(const http::Router& router, HttpOptions options,
                                                              SessionHooks& hooks) {
    auto keep = impl_;
    if (!keep) co_return std::nullopt;
    http::session::Options session;
    session.idle_timeout = options.timeout;
    session.read_timeout = options.timeout;
    session.write_timeout = options.timeout;
    session.header_limit = options.head_limit;
    session.drain_limit = options.drain_limit;
    session.answer_undrained = false;
    FrontSessionHooks front_hooks{hooks, beast::get_lowest_layer(keep->stream)};
    auto outcome = co_await http::session::serve(keep->stream, keep->buffer, router, session, front_hooks);
    co_return std::move(outcome.upgrade);
}

void TlsFront::close() {
    if (impl_) beast::get_lowest_layer(impl_->stream).close();
}

std::function<void()> TlsFront::closer() const {
    if (!impl_) return [] {};
    std::weak_ptr<Impl> weak = impl_;
    FrontStrand strand = impl_->strand;
    return [weak, strand] {
        asio::post(strand, [weak] {
            if (auto impl = weak.lock()) beast::get_lowest_layer(impl->stream).close();
        });
    };
}

}  // namespace kiv::front
