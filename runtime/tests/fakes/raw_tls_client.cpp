#include "fakes/raw_tls_client.hpp"

#include <array>
#include <optional>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "fakes/tls_pin.hpp"

namespace kiv::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Every read is an asynchronous operation driven by this thread's io_context for a bounded time, so that
// a server that never answers fails the test instead of hanging it.
struct RawTlsClient::Impl {
    // The stream copies the context's verification settings when it is made, so the pin comes first.
    explicit Impl(std::string fingerprint) : ctx(pinned(std::move(fingerprint))), tls(ioc, ctx) {}

    static ssl::context pinned(std::string fingerprint) {
        ssl::context c(ssl::context::tls_client);
        pin_fingerprint(c, std::move(fingerprint));
        return c;
    }

    asio::io_context ioc;
    ssl::context ctx;
    ssl::stream<tcp::socket> tls;
    bool tls_on = false;
    std::string buf;

    enum class Fill { Data, Closed, TimedOut };

    // Runs the io_context until `done` holds a result or the deadline passes; on time-out the pending
    // operation is cancelled and reaped. False on time-out.
    template <typename T>
    bool run_until(const std::optional<T>& done, Clock::time_point deadline) {
        ioc.restart();
        while (!done && Clock::now() < deadline && !ioc.stopped()) ioc.run_one_until(deadline);
        if (done) return true;
        error_code ig;
        tls.next_layer().cancel(ig);
        ioc.restart();
        ioc.run();
        return false;
    }

    Fill fill(Clock::time_point deadline) {
        std::array<char, 16384> tmp;
        std::optional<error_code> done;
        std::size_t n = 0;
        auto on_read = [&](const error_code& ec, std::size_t k) {
            done = ec;
            n = k;
        };
        if (tls_on)
            tls.async_read_some(asio::buffer(tmp), on_read);
        else
            tls.next_layer().async_read_some(asio::buffer(tmp), on_read);
        if (!run_until(done, deadline)) return Fill::TimedOut;
        buf.append(tmp.data(), n);
        return n > 0 || !*done ? Fill::Data : Fill::Closed;
    }

    void need_more(Clock::time_point deadline, const char* what) {
        const std::string reading = std::string(" while reading ") + what;
        switch (fill(deadline)) {
            case Fill::Data: return;
            case Fill::Closed: throw std::runtime_error("raw tls client: connection ended" + reading);
            case Fill::TimedOut: throw std::runtime_error("raw tls client: time-out" + reading);
        }
    }

    std::string take(std::size_t n, Clock::time_point deadline, const char* what) {
        while (buf.size() < n) need_more(deadline, what);
        std::string out = buf.substr(0, n);
        buf.erase(0, n);
        return out;
    }
};

RawTlsClient::RawTlsClient(std::uint16_t port, std::string fingerprint, const std::string& source)
    : impl_(std::make_unique<Impl>(std::move(fingerprint))) {
    error_code ec;
    auto& sock = impl_->tls.next_layer();
    sock.open(tcp::v4(), ec);
    if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    if (!ec) sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) throw std::runtime_error("raw tls client: connect from " + source + ": " + ec.message());
}

void RawTlsClient::offer(int max_version, const std::string& tls12_ciphers) {
    SSL* h = impl_->tls.native_handle();
    SSL_set_min_proto_version(h, 0);
    SSL_set_max_proto_version(h, max_version);
    if (!tls12_ciphers.empty()) SSL_set_cipher_list(h, tls12_ciphers.c_str());
}

std::string RawTlsClient::cipher() const {
    const char* name = impl_->tls_on ? SSL_get_cipher_name(impl_->tls.native_handle()) : nullptr;
    return name ? name : "";
}

RawTlsClient::~RawTlsClient() {
    error_code ig;
    impl_->tls.next_layer().close(ig);
}

std::string RawTlsClient::handshake(std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    std::optional<error_code> done;
    im.tls.async_handshake(ssl::stream_base::client, [&](const error_code& ec) { done = ec; });
    if (!im.run_until(done, Clock::now() + timeout)) return "time-out";
    if (*done) return done->message();
    im.tls_on = true;
    return {};
}

void RawTlsClient::write(std::string_view bytes) {
    Impl& im = *impl_;
    error_code ec;
    if (im.tls_on)
        asio::write(im.tls, asio::buffer(bytes.data(), bytes.size()), ec);
    else
        asio::write(im.tls.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) throw std::runtime_error("raw tls client: write: " + ec.message());
}

void RawTlsClient::write_frame(std::uint8_t opcode, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | (opcode & 0x0F));
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    const char mask[4] = {0x21, 0x4c, 0x07, 0x5e};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    write(f);
}

HttpResponse RawTlsClient::read_response(std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    auto deadline = Clock::now() + timeout;
    std::size_t end;
    while ((end = im.buf.find("\r\n\r\n")) == std::string::npos) im.need_more(deadline, "a response head");
    std::string head = im.buf.substr(0, end);
    im.buf.erase(0, end + 4);

    HttpResponse r;
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12)
        throw std::runtime_error("raw tls client: bad status line: " + status_line);
    r.status = std::stoi(status_line.substr(9, 3));
    r.reason = status_line.size() > 13 ? status_line.substr(13) : "";
    while (line_end != std::string::npos) {
        std::size_t from = line_end + 2;
        line_end = head.find("\r\n", from);
        std::string line = head.substr(from, line_end == std::string::npos ? std::string::npos : line_end - from);
        auto colon = line.find(':');
        if (colon == std::string::npos) throw std::runtime_error("raw tls client: bad header line: " + line);
        r.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    }
    if (auto length = r.header("Content-Length")) r.body = im.take(std::stoull(*length), deadline, "a response body");
    return r;
}

WsFrame RawTlsClient::read_frame(std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    auto deadline = Clock::now() + timeout;
    auto byte = [](const std::string& s, std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::string h = im.take(2, deadline, "a frame head");
    WsFrame f;
    f.fin = (byte(h, 0) & 0x80) != 0;
    f.opcode = byte(h, 0) & 0x0F;
    const bool masked = (byte(h, 1) & 0x80) != 0;
    std::uint64_t len = byte(h, 1) & 0x7F;
    if (len >= 126) {
        std::string ext = im.take(len == 126 ? 2 : 8, deadline, "a frame length");
        len = 0;
        for (std::size_t i = 0; i < ext.size(); ++i) len = (len << 8) | byte(ext, i);
    }
    std::string mask = masked ? im.take(4, deadline, "a frame mask") : std::string();
    f.payload = im.take(len, deadline, "a frame payload");
    if (masked)
        for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    return f;
}

bool RawTlsClient::wait_closed(std::chrono::milliseconds within) {
    Impl& im = *impl_;
    auto deadline = Clock::now() + within;
    for (;;) {
        im.buf.clear();
        switch (im.fill(deadline)) {
            case Impl::Fill::Data: continue;
            case Impl::Fill::Closed: return true;
            case Impl::Fill::TimedOut: return false;
        }
    }
}

std::string raw_request(std::string_view method, std::string_view target, const Headers& headers) {
    std::string r;
    r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: kiv-phone-mic\r\n");
    for (const auto& [name, value] : headers) r.append(name).append(": ").append(value).append("\r\n");
    if (method == "POST") r += "Content-Length: 0\r\n";
    r += "\r\n";
    return r;
}

}  // namespace kiv::test
