// The one unit that instantiates Beast HTTP over the server-side front stream (TLS or plain).
#include "support/tls_front.hpp"

#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "support/http_read_impl.hpp"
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

// Longest request head (request line and headers).
constexpr std::uint32_t kHeadLimit = 8 * 1024;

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

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (http::iequals(k, name)) return std::string_view(v);
    return std::nullopt;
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

asio::awaitable<Result<RequestHead>> TlsFront::read_head(Timeout timeout) {
    auto keep = impl_;
    if (!keep) co_return fail("no connection");
    auto& parser = keep->parser.emplace();
    parser.body_limit(boost::none);  // the limit is the caller's, given to `read_body`
    parser.header_limit(kHeadLimit);
    keep->buffer.max_size(kHeadLimit);
    {
        Deadline d(keep->stream, timeout);
        auto ec = co_await http::wire::read_request(keep->stream, keep->buffer, parser, http::wire::ReadUntil::Head);
        if (ec) co_return failf("read request head: {}", ec.message());
    }
    const auto& msg = parser.get();
    RequestHead head;
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.version = msg.version();
    head.keep_alive = msg.keep_alive();
    for (const auto& f : msg) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    head.body_follows = !parser.is_done();
    if (auto length = parser.content_length()) head.content_length = *length;
    co_return head;
}

asio::awaitable<Body> TlsFront::read_body(std::uint64_t limit, Timeout timeout) {
    auto keep = impl_;
    if (!keep || !keep->parser) co_return Body{};
    auto& parser = *keep->parser;
    if (!parser.is_done()) {
        // The parser compares a declared length with its limit only while it reads the head, so it is
        // checked here; chunks are checked as they come.
        if (auto length = parser.content_length(); length && *length > limit) co_return Body{Body::Kind::OverLimit, {}};
        parser.body_limit(limit);
        // Of a chunked body, only a chunk-size line or the trailer section waits unconsumed.
        keep->buffer.max_size(parser.chunked() ? http::wire::kChunkLineLimit : kHeadLimit);
        Deadline d(keep->stream, timeout);
        auto ec = co_await http::wire::read_request(keep->stream, keep->buffer, parser, http::wire::ReadUntil::Message);
        if (ec == bhttp::error::body_limit) co_return Body{Body::Kind::OverLimit, {}};
        if (ec) co_return Body{};
    }
    co_return Body{Body::Kind::Read, std::move(parser.get().body())};
}

asio::awaitable<bool> TlsFront::write_continue(Timeout timeout) {
    auto keep = impl_;
    if (!keep) co_return false;
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
    Deadline d(keep->stream, timeout);
    auto [ec, n] = co_await bhttp::async_write(keep->stream, cont, tuple_awaitable);
    co_return !ec;
}

asio::awaitable<bool> TlsFront::write_response(http::Response res, unsigned version, bool keep_alive, Timeout timeout) {
    auto on_undelivered = std::move(res.on_undelivered);
    auto keep = impl_;
    if (!keep) {
        if (on_undelivered) on_undelivered();
        co_return false;
    }
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
    http::wire::put_headers(out, res);
    out.keep_alive(keep_alive);
    if (http::wire::status_has_body(res.status)) {
        out.body() = std::move(res.body);
        out.prepare_payload();
    }
    Deadline d(keep->stream, timeout);
    auto [ec, n] = co_await bhttp::async_write(keep->stream, out, tuple_awaitable);
    if (ec && on_undelivered) on_undelivered();
    co_return !ec;
}

asio::awaitable<bool> TlsFront::write_stream_head(const http::Response& head, unsigned version, Timeout timeout) {
    auto keep = impl_;
    if (!keep) co_return false;
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(head.status), version};
    http::wire::put_headers(out, head);
    out.keep_alive(false);
    out.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    Deadline d(keep->stream, timeout);
    auto [ec, n] = co_await bhttp::async_write_header(keep->stream, sr, tuple_awaitable);
    co_return !ec;
}

asio::awaitable<bool> TlsFront::write_chunk(std::string_view piece, Timeout timeout) {
    auto keep = impl_;
    if (!keep) co_return false;
    Deadline d(keep->stream, timeout);
    auto [ec, n] = co_await asio::async_write(keep->stream, bhttp::make_chunk(asio::buffer(piece.data(), piece.size())),
                                              tuple_awaitable);
    co_return !ec;
}

asio::awaitable<bool> TlsFront::write_last_chunk(Timeout timeout) {
    auto keep = impl_;
    if (!keep) co_return false;
    Deadline d(keep->stream, timeout);
    auto [ec, n] = co_await asio::async_write(keep->stream, bhttp::make_chunk_last(), tuple_awaitable);
    co_return !ec;
}

void TlsFront::notice_peer_activity(std::shared_ptr<std::atomic<bool>> gone) {
    if (!impl_) return;
    auto peeked = std::make_shared<char>(0);
    beast::get_lowest_layer(impl_->stream).socket().async_receive(
        asio::buffer(peeked.get(), 1), tcp::socket::message_peek,
        [gone, peeked](boost::system::error_code ec, std::size_t) {
            if (ec != asio::error::operation_aborted) gone->store(true);
        });
}

asio::awaitable<void> TlsFront::linger(Timeout how_long) {
    auto keep = impl_;
    if (!keep) co_return;
    Deadline d(keep->stream, how_long);
    std::vector<char> sink(16 * 1024);
    for (;;) {
        auto [ec, n] = co_await keep->stream.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (ec) break;
    }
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
