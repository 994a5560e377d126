/*
 * A blocking HTTP/1.1 client over a plain socket or a TLS connection, with sending and receiving
 * kept apart so that tests can pipeline, send partial requests or raw bytes. Received bytes
 * collect in one buffer, from which lines, chunks and bodies are cut; what is left over belongs to
 * the next response. Sending queues the request's method, and reading a full response takes the
 * oldest one off, because the method decides whether a body follows. Responses must therefore be
 * read in the order of the requests. Failures and time-outs throw std::runtime_error.
 */
#include "harness/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "harness/tls_client.hpp"

namespace kiv::test {

namespace {

// Folds ASCII letters only, whatever the locale: 'A' (65) plus 32 is 'a' (97).
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (l(a[i]) != l(b[i])) return false;
    }
    return true;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// Reads errno, so nothing that may change it can run between the failed call and this one.
[[noreturn]] void fail_errno(const char* what) {
    throw std::runtime_error(std::string("http client: ") + what + ": " + std::strerror(errno));
}

bool has_header(const Headers& h, std::string_view name) {
    for (const auto& [k, v] : h)
        if (iequal(k, name)) return true;
    return false;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return std::nullopt;
}

// The whole value must be "close", in either case; a list of several options does not match.
bool HttpResponse::connection_close() const {
    auto c = header("Connection");
    return c && iequal(*c, "close");
}

HttpClient::HttpClient(std::uint16_t port, std::string host, std::chrono::milliseconds timeout)
    : timeout_(timeout), host_(std::move(host)), port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail_errno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("http client: bad IPv4 address " + host_);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // ::close may overwrite errno, so the reason for the failed connect is kept across it.
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        errno = e;
        fail_errno("connect");
    }
    // Sends small writes at once, so a head or fragment sent on its own is not held back until
    // earlier data is acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeout(timeout);
}

HttpClient::HttpClient(std::unique_ptr<TlsClient> tls, std::string host, std::chrono::milliseconds timeout)
    : tls_(std::move(tls)), timeout_(timeout), host_(std::move(host)), port_(0) {}

HttpClient::~HttpClient() { close(); }

// Splits the time for the socket: 1500 ms becomes 1 s and 500000 us. Zero sets both parts to zero,
// which a socket takes as no limit. Over TLS the stored value is applied at each read and write
// instead.
void HttpClient::set_timeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
    if (fd_ < 0) return;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void HttpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    tls_.reset();
}

void HttpClient::shutdown_write() {
    if (tls_) throw std::runtime_error("http client: no half-close over TLS");
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Shuts the socket down but keeps the descriptor open: a thread blocked in recv wakes, and the
// number cannot be reused under it.
void HttpClient::interrupt() {
    if (tls_) tls_->interrupt();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::string HttpClient::build(std::string_view method, std::string_view target, const Headers& headers,
                              std::string_view body, bool head_only) const {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!has_header(headers, "Host")) out.append("Host: ").append(host_).append(":").append(std::to_string(port_)).append("\r\n");
    // Body-carrying methods announce a length even when it is 0. A POST through send_head thus
    // says "Content-Length: 0" unless the caller gives a length or transfer encoding for a body
    // sent later.
    bool wants_length = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (wants_length && !has_header(headers, "Content-Length") && !has_header(headers, "Transfer-Encoding"))
        out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
    out.append("\r\n");
    if (!head_only) out.append(body);
    return out;
}

void HttpClient::write_all(std::string_view bytes) {
    if (tls_) {
        // The TLS write needs a finite limit, so "no time-out" becomes one hour.
        tls_->write(bytes, timeout_.count() > 0 ? timeout_ : std::chrono::hours(1));
        return;
    }
    if (fd_ < 0) throw std::runtime_error("http client: write on a closed connection");
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void HttpClient::send(std::string_view method, std::string_view target, const Headers& headers,
                      std::string_view body) {
    write_all(build(method, target, headers, body, false));
    pending_methods_.emplace_back(method);
}

void HttpClient::send_head(std::string_view method, std::string_view target, const Headers& headers) {
    write_all(build(method, target, headers, {}, true));
    pending_methods_.emplace_back(method);
}

// Pass a method only with the bytes that complete the expectation of one response; for a further
// piece of a request already queued, leave it out, or later responses are matched to the wrong
// method.
void HttpClient::send_raw(std::string_view bytes, std::optional<std::string> expect_response_to) {
    write_all(bytes);
    if (expect_response_to) pending_methods_.push_back(std::move(*expect_response_to));
}

HttpResponse HttpClient::request(std::string_view method, std::string_view target, const Headers& headers,
                                 std::string_view body) {
    // Like any HTTP client, one whose idle keep-alive connection the server has closed opens a new one.
    char probe;
    // A peek that gives 0 means the server has closed; an open idle connection gives -1. With a
    // response still due or bytes buffered, the connection is kept, since replacing it would lose
    // them.
    if (fd_ >= 0 && !tls_ && pending_methods_.empty() && buf_.empty() &&
        ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        timeval tv{};
        socklen_t len = sizeof tv;
        ::getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
        HttpClient fresh(port_, host_, std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000));
        // After the swap the temporary client owns the old descriptor and closes it at the end of
        // the block.
        std::swap(fd_, fresh.fd_);
    }
    send(method, target, headers, body);
    return read_response();
}

// Appends what has arrived to the buffer. False means the peer ended the stream, which the callers
// judge: an error inside a line or counted body, the normal end of a body without a length.
bool HttpClient::fill() {
    if (tls_) {
        auto deadline = timeout_.count() > 0 ? TlsClient::Clock::now() + timeout_ : TlsClient::Clock::time_point::max();
        switch (tls_->read_some(buf_, deadline)) {
            case TlsClient::Read::Data: return true;
            case TlsClient::Read::Closed: return false;
            case TlsClient::Read::TimedOut: throw std::runtime_error("http client: receive timed out");
        }
    }
    if (fd_ < 0) throw std::runtime_error("http client: read on a closed connection");
    char chunk[16384];
    for (;;) {
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buf_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw std::runtime_error("http client: receive timed out");
        fail_errno("recv");
    }
}

std::string HttpClient::read_line() {
    for (;;) {
        // Searches from the start after each read, so a CR and LF that arrive in separate reads
        // are still found as a pair.
        auto pos = buf_.find("\r\n");
        if (pos != std::string::npos) {
            std::string line = buf_.substr(0, pos);
            buf_.erase(0, pos + 2);
            return line;
        }
        if (!fill()) throw std::runtime_error("http client: connection closed in the middle of a line");
    }
}

std::string HttpClient::read_exact(std::size_t n) {
    while (buf_.size() < n)
        if (!fill()) throw std::runtime_error("http client: connection closed in the middle of a body");
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

// Leaves the queue of methods alone; read_response does the matching.
HttpResponse HttpClient::read_head(bool keep_informational) {
    for (;;) {
        HttpResponse r;
        if (buf_.empty() && !fill()) throw std::runtime_error("http client: connection closed before a response");
        std::string status_line = read_line();
        // "HTTP/1.1 200 OK"
        if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0)
            throw std::runtime_error("http client: bad status line: " + status_line);
        // In "HTTP/1.1 200 OK" the code is at positions 9 to 11 and the reason starts at 13; a
        // line of just 12 characters gives an empty reason.
        r.status = std::stoi(status_line.substr(9, 3));
        r.reason = status_line.size() > 13 ? status_line.substr(13) : std::string();
        for (;;) {
            std::string line = read_line();
            if (line.empty()) break;
            auto colon = line.find(':');
            if (colon == std::string::npos) throw std::runtime_error("http client: bad header line: " + line);
            r.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
        }
        // Drops interim heads such as 100 and reads on to the final one. This covers 101 too, so a
        // caller awaiting an upgrade must ask to keep them.
        if (r.status / 100 == 1 && !keep_informational) continue;
        return r;
    }
}

HttpResponse HttpClient::read_head() { return read_head(false); }

std::optional<std::string> HttpClient::read_chunk() {
    // The size is hexadecimal: "1a" means 26 bytes. Parsing stops at the first other character, so
    // an extension after ";" is ignored.
    std::size_t size = std::stoul(read_line(), nullptr, 16);
    if (size == 0) {
        // Trailer lines after the zero chunk are read and discarded up to the empty line, or they
        // would be taken for the next response.
        while (!read_line().empty()) {
        }
        return std::nullopt;
    }
    std::string data = read_exact(size);
    // Consumes the line end that follows the chunk's data.
    read_line();
    return data;
}

HttpResponse HttpClient::read_response(bool keep_informational) {
    HttpResponse r = read_head(keep_informational);
    // An interim response leaves the method queued, because the final response to the same request
    // is still to come.
    if (r.status / 100 == 1) return r;
    std::string method = pending_methods_.empty() ? std::string("GET") : pending_methods_.front();
    if (!pending_methods_.empty()) pending_methods_.pop_front();
    // These have no body even when a Content-Length is present; waiting for one would block until
    // the time-out.
    if (method == "HEAD" || r.status == 204 || r.status == 304) return r;
    auto te = r.header("Transfer-Encoding");
    auto cl = r.header("Content-Length");
    // Chunked coding takes precedence over a length. With neither, the body runs until the server
    // closes, and the buffer then holds all of it.
    if (te && iequal(*te, "chunked")) {
        while (auto chunk = read_chunk()) r.body += *chunk;
    } else if (cl) {
        r.body = read_exact(std::stoul(*cl));
    } else {
        while (fill()) {
        }
        r.body = std::move(buf_);
        buf_.clear();
    }
    return r;
}

// True when the peer closes within the time, false when nothing happens; arriving bytes throw, as
// do bytes still unread at the start. The limit is `within`, not the client's own time-out.
bool HttpClient::wait_closed(std::chrono::milliseconds within) {
    if (!buf_.empty()) throw std::runtime_error("http client: unread bytes while waiting for close");
    if (tls_) {
        switch (tls_->read_some(buf_, TlsClient::Clock::now() + within)) {
            case TlsClient::Read::Data: throw std::runtime_error("http client: bytes arrived while waiting for close");
            case TlsClient::Read::Closed: return true;
            case TlsClient::Read::TimedOut: return false;
        }
    }
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(within.count()));
    if (n == 0) return false;
    if (n < 0) fail_errno("poll");
    char c;
    // poll reports both data and the end of the stream as readable, so one byte is read to tell
    // them apart.
    ssize_t r = ::recv(fd_, &c, 1, MSG_DONTWAIT);
    if (r == 0) return true;
    if (r < 0) {
        // A reset counts as closed too.
        if (errno == ECONNRESET) return true;
        fail_errno("recv");
    }
    throw std::runtime_error("http client: bytes arrived while waiting for close");
}

}  // namespace kiv::test
