/*
 * Talks to a TLS listener at byte level: requests and WebSocket frames go out exactly as composed,
 * and answers are parsed by hand out of one receive buffer. read_response and read_frame first
 * look in that buffer and fetch more until a whole message is there, so bytes that arrive beyond
 * one message stay for the next call. A test can thus read an upgrade response and then frames
 * that came along with it. The free functions build and parse bytes without a connection.
 */
#include "fakes/raw_tls_client.hpp"

#include <stdexcept>

#include "harness/tls_client.hpp"

namespace kiv::test {

using Clock = std::chrono::steady_clock;

namespace {

// A value made of blanks alone comes out empty. For " 42 " b is 1 and e is 2, so two characters
// remain.
std::string trim_header_value(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Every read waits for a bounded time, so that a server that never answers fails the test instead of
// hanging it.
struct RawTlsClient::Impl {
    Impl(std::uint16_t port, std::string fingerprint, const std::string& source)
        : conn(port, std::move(fingerprint), source) {}

    TlsClient conn;
    // Bytes received and not yet consumed. It lives across calls because a read may bring the
    // start of the next message too.
    std::string buf;

    // Does one read; callers loop, as that may bring just part of what they need. They pass the
    // same deadline each round, so a server that trickles bytes cannot stretch the limit.
    void need_more(Clock::time_point deadline, const char* what) {
        const std::string reading = std::string(" while reading ") + what;
        switch (conn.read_some(buf, deadline)) {
            case TlsClient::Read::Data: return;
            case TlsClient::Read::Closed: throw std::runtime_error("raw tls client: connection ended" + reading);
            case TlsClient::Read::TimedOut: throw std::runtime_error("raw tls client: time-out" + reading);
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
    : impl_(std::make_unique<Impl>(port, std::move(fingerprint), source)) {}

void RawTlsClient::offer(int max_version, const std::string& tls12_ciphers, const std::string& groups) {
    impl_->conn.offer(max_version, tls12_ciphers, groups);
}

std::string RawTlsClient::cipher() const { return impl_->conn.cipher(); }

RawTlsClient::~RawTlsClient() = default;

std::string RawTlsClient::handshake(std::chrono::milliseconds timeout) { return impl_->conn.handshake(timeout); }

void RawTlsClient::write(std::string_view bytes) { impl_->conn.write(bytes); }

std::string client_frame(std::uint8_t opcode, std::string_view payload) {
    std::string f;
    // The FIN bit and the opcode; the AND keeps a larger opcode value from setting the reserved
    // bits.
    f += static_cast<char>(0x80 | (opcode & 0x0F));
    // The second byte holds the mask bit and a length up to 125; 126 and 127 announce a 2-byte or
    // 8-byte big-endian length instead. A payload of 300 bytes gives FE 01 2C.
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
    // Client frames must be masked, and the receiver undoes it with the key sent here. A fixed key
    // makes the same payload give the same bytes each time.
    const char mask[4] = {0x21, 0x4c, 0x07, 0x5e};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// Removes nothing until the whole frame is there, so the caller can append more bytes and try
// again. For the header FE 01 2C, len becomes 300 and at 4, then 8 after the mask key.
std::optional<WsFrame> take_frame(std::string& bytes) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() < 2) return std::nullopt;
    WsFrame f;
    f.fin = (byte(0) & 0x80) != 0;
    f.opcode = byte(0) & 0x0F;
    const bool masked = (byte(1) & 0x80) != 0;
    std::uint64_t len = byte(1) & 0x7F;
    std::size_t at = 2;
    if (len >= 126) {
        const std::size_t ext = len == 126 ? 2 : 8;
        if (bytes.size() < at + ext) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | byte(at + i);
        at += ext;
    }
    const std::size_t mask_at = at;
    if (masked) at += 4;
    // Subtracting instead of adding at + len keeps a huge 64-bit length from wrapping round and
    // passing the test.
    if (bytes.size() < at || bytes.size() - at < len) return std::nullopt;
    f.payload = bytes.substr(at, len);
    // The key is still read from bytes, so the erase has to come after this.
    if (masked)
        for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ bytes[mask_at + i % 4]);
    bytes.erase(0, at + len);
    return f;
}

void RawTlsClient::write_frame(std::uint8_t opcode, std::string_view payload) { write(client_frame(opcode, payload)); }

HttpResponse RawTlsClient::read_response(std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    // One deadline covers head and body together.
    auto deadline = Clock::now() + timeout;
    std::size_t end;
    while ((end = im.buf.find("\r\n\r\n")) == std::string::npos) im.need_more(deadline, "a response head");
    std::string head = im.buf.substr(0, end);
    im.buf.erase(0, end + 4);

    HttpResponse r;
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 " takes 9 characters, so the code is at 9 to 11 and the reason, after a blank,
    // starts at 13.
    if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12)
        throw std::runtime_error("raw tls client: bad status line: " + status_line);
    r.status = std::stoi(status_line.substr(9, 3));
    r.reason = status_line.size() > 13 ? status_line.substr(13) : "";
    // The head was cut before its final blank line, so the last header has no line break after it;
    // npos then ends the loop.
    while (line_end != std::string::npos) {
        std::size_t from = line_end + 2;
        line_end = head.find("\r\n", from);
        std::string line = head.substr(from, line_end == std::string::npos ? std::string::npos : line_end - from);
        auto colon = line.find(':');
        if (colon == std::string::npos) throw std::runtime_error("raw tls client: bad header line: " + line);
        r.headers.emplace_back(line.substr(0, colon), trim_header_value(std::string_view(line).substr(colon + 1)));
    }
    if (auto length = r.header("Content-Length")) r.body = im.take(std::stoull(*length), deadline, "a response body");
    return r;
}

WsFrame RawTlsClient::read_frame(std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto f = take_frame(im.buf)) return *f;
        im.need_more(deadline, "a frame");
    }
}

bool RawTlsClient::wait_closed(std::chrono::milliseconds within) {
    Impl& im = *impl_;
    auto deadline = Clock::now() + within;
    for (;;) {
        // Also discards bytes left over from earlier reads, so unread frames are lost once this is
        // called.
        im.buf.clear();
        switch (im.conn.read_some(im.buf, deadline)) {
            case TlsClient::Read::Data: continue;
            case TlsClient::Read::Closed: return true;
            case TlsClient::Read::TimedOut: return false;
        }
    }
}

// Names and values go in unescaped, so a test can send malformed headers. The headers are not
// searched for a Content-Length, so a POST that passes its own carries two.
std::string raw_request(std::string_view method, std::string_view target, const Headers& headers) {
    std::string r;
    r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: kiv-phone-mic\r\n");
    for (const auto& [name, value] : headers) r.append(name).append(": ").append(value).append("\r\n");
    if (method == "POST") r += "Content-Length: 0\r\n";
    r += "\r\n";
    return r;
}

}  // namespace kiv::test
