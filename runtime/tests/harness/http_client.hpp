// A minimal blocking HTTP/1.1 client for tests: one keep-alive TCP connection to a loopback port (plain,
// or TLS through a TlsClient), requests written as given (so malformed input can be sent too), responses
// parsed with Content-Length, chunked or read-to-close framing; a chunked body can also be read chunk by
// chunk as it arrives (event streams). Failures throw std::runtime_error, which fails the calling test.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::test {

class TlsClient;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    std::string reason;
    Headers headers;
    std::string body;

    // First header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // The server announced it closes the connection after this response.
    bool connection_close() const;
};

class HttpClient {
public:
    // Connects to host:port (IPv4 text). Every receive waits at most `timeout`.
    explicit HttpClient(std::uint16_t port, std::string host = "127.0.0.1",
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Speaks over `tls` (its handshake done). `host` is what the Host header names; a zero `timeout`
    // lets receives wait without limit (a stream another thread ends with `interrupt`).
    HttpClient(std::unique_ptr<TlsClient> tls, std::string host, std::chrono::milliseconds timeout);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request and reads its response. Adds Host, and Content-Length when there is a body or the
    // method is POST/PUT/PATCH, unless `headers` has them.
    HttpResponse request(std::string_view method, std::string_view target, const Headers& headers = {},
                         std::string_view body = {});

    // Sends a request without waiting for its response (hold it open, pipeline, or close mid-handler).
    void send(std::string_view method, std::string_view target, const Headers& headers = {},
              std::string_view body = {});
    // Sends only the request head (for Expect: 100-continue or a body sent later with send_raw).
    void send_head(std::string_view method, std::string_view target, const Headers& headers);
    // Writes bytes as they are. `expect_response_to` names the method whose response will come back
    // (HEAD responses have no body), or nothing when the bytes start no request.
    void send_raw(std::string_view bytes, std::optional<std::string> expect_response_to = std::nullopt);

    // Reads the next response (of the oldest request sent and not yet answered). 1xx answers are skipped
    // unless `keep_informational`.
    HttpResponse read_response(bool keep_informational = false);
    // Reads only the head of the next response (1xx answers skipped); a chunked body then comes from
    // `read_chunk`.
    HttpResponse read_head();
    // The next chunk's data of a chunked body whose head `read_head` read; nullopt after the last chunk.
    std::optional<std::string> read_chunk();

    // True when the server closes the connection within `within` (end of stream or reset) without sending
    // more bytes; false on time-out. Bytes that arrive make it throw.
    bool wait_closed(std::chrono::milliseconds within);

    // Closes the socket now (the server sees end of stream).
    void close();
    // Half-closes: no more bytes are sent; responses can still be read. Plain connections only.
    void shutdown_write();
    // Shuts the connection down from any thread: a receive blocked in another thread fails at once.
    void interrupt();
    bool is_open() const { return fd_ >= 0 || tls_ != nullptr; }
    void set_timeout(std::chrono::milliseconds timeout);

private:
    std::string build(std::string_view method, std::string_view target, const Headers& headers,
                      std::string_view body, bool head_only) const;
    void write_all(std::string_view bytes);
    // Reads more bytes into buf_; false at end of stream.
    bool fill();
    std::string read_line();
    std::string read_exact(std::size_t n);
    HttpResponse read_head(bool keep_informational);

    int fd_ = -1;
    std::unique_ptr<TlsClient> tls_;
    std::chrono::milliseconds timeout_;
    std::string host_;
    std::uint16_t port_;
    std::string buf_;
    std::deque<std::string> pending_methods_;
};

}  // namespace kiv::test
