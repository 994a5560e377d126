/*
 * Runs a scripted WebSocket server on a loopback port, plain or over TLS with a freshly made
 * certificate, and records what its clients send. An acceptor thread gives each connection the
 * next queued script or the default one, and a serving thread for it. That thread does the
 * handshake and upgrade, starts a reader thread, then runs the script's actions. Both write to one
 * record under the server's mutex, and tests and scripts wait on its condition variable. Scripts
 * must be set before the client connects. Stopping wakes the waits first and joins the threads
 * afterwards.
 */
#include "fakes/fake_asr_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kiv::test {

// ---------------------------------------------------------------------------------------------------
// Test PKI

namespace {

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the string before
// the BIO is freed.
std::string pem_of_cert(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

// No cipher and no passphrase are given, so the key is written unencrypted and the server can load
// it without a password callback.
std::string pem_of_key(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

// The context names issuer and subject for extension values that refer to them, and no
// configuration database is used. X509_add_ext stores a copy, so the extension is freed here; -1
// appends it at the end.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// With a null issuer the certificate is self-signed: its own name becomes the issuer and its own
// key signs. The caller owns the result and must free it.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    X509* c = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Valid from one hour ago until 30 days ahead; the start in the past tolerates a clock that
    // runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : c;
    if (ca) {
        add_ext(c, iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c, iss, NID_basic_constraints, "critical,CA:FALSE");
        // Both the host name and the loopback address are listed, so a client that checks the name
        // accepts either form.
        add_ext(c, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_ext(c, iss, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
    return c;
}

}  // namespace

// Makes a CA and a server certificate signed by it, with different serials because both carry the
// same issuer name. Only the CA certificate is written to disk; the server's certificate and key
// stay in memory as PEM text.
TestPki make_test_pki() {
    TestPki pki;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* srv_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "kiv test CA", nullptr, nullptr, true, 1);
    X509* srv = make_cert(srv_key, "localhost", ca, ca_key, false, 2);
    pki.ca_pem = pem_of_cert(ca);
    pki.cert_pem = pem_of_cert(srv);
    pki.key_pem = pem_of_key(srv_key);
    // The PEM strings are independent copies, so all four OpenSSL objects can go now.
    X509_free(ca);
    X509_free(srv);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(srv_key);

    // A random directory name keeps test programs that run at the same time from sharing a
    // directory. The server's destructor removes it.
    std::mt19937_64 rng(std::random_device{}());
    pki.dir = std::filesystem::temp_directory_path() / ("kiv-test-pki-" + std::to_string(rng()));
    std::filesystem::create_directories(pki.dir);
    pki.ca_file = pki.dir / "ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(pki.ca_file) << pki.ca_pem;
    return pki;
}

// ---------------------------------------------------------------------------------------------------
// Connection records

std::vector<std::string> FakeConnection::header_names() const {
    // Names keep the order and letter case in which the client sent them, and a repeated header
    // appears repeatedly.
    std::vector<std::string> names;
    for (const auto& [k, v] : headers) names.push_back(k);
    return names;
}

// Compares without regard to letter case and returns the first match. The casts to unsigned char
// are needed because std::tolower is undefined for negative char values.
std::optional<std::string> FakeConnection::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool eq = true;
        for (std::size_t i = 0; i < k.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i])))
                eq = false;
        if (eq) return v;
    }
    return std::nullopt;
}

std::vector<std::string> FakeConnection::texts() const {
    std::vector<std::string> out;
    for (const auto& f : frames)
        if (f.kind == FakeFrame::Kind::Text) out.push_back(f.data);
    return out;
}

std::vector<std::string> FakeConnection::binaries() const {
    std::vector<std::string> out;
    for (const auto& f : frames)
        if (f.kind == FakeFrame::Kind::Binary) out.push_back(f.data);
    return out;
}

// Message boundaries are lost: binary messages "ab" and "c" give "abc". Use binaries() where the
// split matters.
std::string FakeConnection::binary_bytes() const {
    std::string out;
    for (const auto& f : frames)
        if (f.kind == FakeFrame::Kind::Binary) out += f.data;
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Server

namespace {

// The fake waits as long as its clients make it: their own time-outs are what the tests exercise.
constexpr auto kFakePatience = std::chrono::hours(1);
// The largest message read (what a WebSocket layer takes by default).
constexpr std::size_t kFakeReadLimit = 16 * 1024 * 1024;
// Bounds the request head; serve tests it before each read.
constexpr std::size_t kFakeHeadLimit = 16 * 1024;

std::string fake_lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// Strips spaces and tabs only, the optional white space around a header value.
std::string fake_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Sec-WebSocket-Accept: base64 of the SHA-1 of the key followed by the protocol's GUID.
std::string fake_ws_accept(std::string_view key) {
    const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr);
    // A SHA-1 digest has 20 bytes, so this reserves 29: 28 base64 characters and the NUL that
    // EVP_EncodeBlock writes, which the resize removes.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// One frame as a server writes it: final, unmasked.
std::string fake_server_frame(std::uint8_t opcode, std::string_view payload) {
    std::string f;
    // The top bit marks the final frame, so a text frame (opcode 1) starts with 0x81.
    f.push_back(static_cast<char>(0x80 | opcode));
    const std::uint64_t n = payload.size();
    // The length takes the shortest of three forms, in network byte order: 5 is the byte 5, 300 is
    // 126, 1, 44, and 70000 is 127 followed by eight bytes ending in 1, 0x11, 0x70.
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        f.push_back(static_cast<char>(126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    f.append(payload);
    return f;
}

// The code goes first in network byte order, so 1000 becomes 0x03 0xE8. Without a code the payload
// is empty and the reason is dropped, since a reason cannot stand alone in a close frame.
std::string fake_close_payload(std::optional<std::uint16_t> code, std::string_view reason) {
    if (!code) return {};
    std::string p;
    p.push_back(static_cast<char>(*code >> 8));
    p.push_back(static_cast<char>(*code & 0xFF));
    p.append(reason);
    return p;
}

// Holds a single control frame or a message joined from its fragments; a joined message keeps the
// opcode of its first fragment.
struct FakeWireFrame {
    std::uint8_t opcode = 0;
    std::string payload;
};

// Takes the complete frames off the front of `buf` (client frames: masked), joining continuation
// frames into their message. Gives an error text for a frame the protocol does not allow.
std::optional<std::string> fake_parse_frames(std::string& buf, std::optional<FakeWireFrame>& partial,
                                             std::vector<FakeWireFrame>& out) {
    // Bytes leave `buf` only once a whole frame is there. An incomplete frame returns without
    // error and is parsed again from its start after the next read, while `partial` carries an
    // unfinished message from call to call.
    for (;;) {
        if (buf.size() < 2) return std::nullopt;
        const auto b0 = static_cast<unsigned char>(buf[0]);
        const auto b1 = static_cast<unsigned char>(buf[1]);
        const bool fin = (b0 & 0x80) != 0;
        const std::uint8_t opcode = b0 & 0x0F;
        // These bits belong to extensions, and the upgrade answer agrees to none.
        if ((b0 & 0x70) != 0) return std::string("reserved bits set");
        if ((b1 & 0x80) == 0) return std::string("unmasked client frame");
        std::uint64_t len = b1 & 0x7F;
        std::size_t pos = 2;
        // 126 announces a two-byte length and 127 an eight-byte one. Bytes 1 and 44 after 126 give
        // 1 * 256 + 44 = 300, and the mask then starts at offset 4.
        if (len == 126) {
            if (buf.size() < 4) return std::nullopt;
            len = (static_cast<std::uint64_t>(static_cast<unsigned char>(buf[2])) << 8) |
                  static_cast<unsigned char>(buf[3]);
            pos = 4;
        } else if (len == 127) {
            if (buf.size() < 10) return std::nullopt;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
            pos = 10;
        }
        // Tested before the body has arrived, so an oversized frame is refused from its header
        // alone and the sum below cannot overflow.
        if (len > kFakeReadLimit) return std::string("message too big");
        // The protocol limits control frames to 125 bytes and forbids splitting them.
        if (opcode >= 0x8 && (len > 125 || !fin)) return std::string("bad control frame");
        if (buf.size() < pos + 4 + len) return std::nullopt;
        unsigned char mask[4];
        for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(buf[pos + i]);
        pos += 4;
        std::string payload = buf.substr(pos, len);
        // The four mask bytes repeat over the payload, so byte 5 uses mask byte 1.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        buf.erase(0, pos + len);
        // A control frame may arrive between the fragments of a message, so it goes straight out
        // and leaves `partial` alone.
        if (opcode >= 0x8) {
            out.push_back({opcode, std::move(payload)});
            continue;
        }
        if (opcode == 0x0) {
            if (!partial) return std::string("continuation without a message");
            partial->payload += payload;
        } else {
            if (partial) return std::string("new message inside a fragmented one");
            partial = FakeWireFrame{opcode, std::move(payload)};
        }
        // Fragments can each pass the earlier limit and still add up to too much, so the joined
        // size is tested as well.
        if (partial->payload.size() > kFakeReadLimit) return std::string("message too big");
        if (fin) {
            out.push_back(std::move(*partial));
            partial.reset();
        }
    }
}

// The socket of one connection (TLS through OpenSSL when `ssl` is set), shared by the thread that runs
// the script and the thread that reads; `io` serialises every use of the socket and the TLS object.
class FakeWire {
public:
    // Takes over the descriptor and the TLS object. Non-blocking mode makes socket calls return at
    // once, so that waiting happens in wait(), which stop() can interrupt.
    FakeWire(int fd, SSL* ssl) : fd_(fd), ssl_(ssl), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        // Small frames go out without waiting to be merged with later ones.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The TLS object is freed after the socket is closed, and SSL_free does not close a descriptor
    // given through SSL_set_fd.
    ~FakeWire() {
        close_socket(false);
        if (ssl_) SSL_free(ssl_);
        ::close(wake_);
    }
    FakeWire(const FakeWire&) = delete;
    FakeWire& operator=(const FakeWire&) = delete;

    // Every wait of this connection ends from now on.
    void stop() {
        // The flag is set before the wake-up so that a woken thread sees it. Nothing reads the
        // eventfd, so it stays readable and later polls return at once too. No lock is taken here,
        // because a writer may hold io_ while it waits.
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
    bool stopping() const { return stopping_; }

    // Waits for `events` on the socket; false when the connection is being stopped.
    bool wait(short events) {
        // Polls without a time-out on the socket and the wake descriptor together.
        pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (stopping_) return false;
            const int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (stopping_ || r < 0) return false;
            // Errors and hang-ups are reported here even when not asked for; returning true lets
            // the next read or write find out what happened.
            if (p[0].revents != 0) return true;
        }
    }

    // The TLS handshake of the server side (nothing when plain).
    std::optional<std::string> handshake() {
        // The lock covers SSL_accept and the SSL_get_error that explains its result, and is
        // released before waiting. The handshake is retried when the direction it asked for is
        // ready; a stop during the wait counts as failure.
        if (!ssl_) return std::nullopt;
        for (;;) {
            int r = 0;
            int err = 0;
            {
                std::lock_guard lk(io_);
                r = SSL_accept(ssl_);
                if (r == 1) return std::nullopt;
                err = SSL_get_error(ssl_, r);
            }
            if (err == SSL_ERROR_WANT_READ && wait(POLLIN)) continue;
            if (err == SSL_ERROR_WANT_WRITE && wait(POLLOUT)) continue;
            return "TLS handshake failed";
        }
    }

    // WouldBlock asks the caller to wait and try again, End is the peer's orderly end or a socket
    // already closed here, and only Failed fills the error text.
    enum class Read { Data, WouldBlock, End, Failed };
    // One read of what is there; `error` holds the text of a failure.
    Read read_some(std::string& into, std::string& error) {
        char buf[16384];
        std::lock_guard lk(io_);
        if (closed_) return Read::End;
        if (ssl_) {
            // TLS may already hold decrypted or buffered data that poll on the socket cannot see,
            // so callers have to read until WouldBlock before they wait.
            const int r = SSL_read(ssl_, buf, sizeof buf);
            if (r > 0) {
                into.append(buf, static_cast<std::size_t>(r));
                return Read::Data;
            }
            const int err = SSL_get_error(ssl_, r);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Read::WouldBlock;
            // The peer sent close_notify, TLS's own end of data.
            if (err == SSL_ERROR_ZERO_RETURN) return Read::End;
            if (err == SSL_ERROR_SYSCALL && errno != 0 && errno != EAGAIN) {
                error = std::strerror(errno);
                return Read::Failed;
            }
            // A system-call error without a real errno is taken as the peer ending the connection.
            if (err == SSL_ERROR_SYSCALL) return Read::End;
            error = "TLS error";
            return Read::Failed;
        }
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            return Read::Data;
        }
        if (n == 0) return Read::End;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Read::WouldBlock;
        error = std::strerror(errno);
        return Read::Failed;
    }

    // Writes all of `bytes`; false when the socket is closed or the write failed.
    bool write_all(std::string_view bytes) {
        // The lock is held until the last byte is out, so a pong from the reader cannot land in
        // the middle of a frame from the script.
        std::lock_guard lk(io_);
        while (!bytes.empty()) {
            if (closed_) return false;
            if (ssl_) {
                // After a want-read or want-write result the loop calls again with the same
                // pointer and length, as OpenSSL requires for a repeated write.
                const int r = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
                if (r > 0) {
                    bytes.remove_prefix(static_cast<std::size_t>(r));
                    continue;
                }
                const int err = SSL_get_error(ssl_, r);
                if (err == SSL_ERROR_WANT_WRITE && wait(POLLOUT)) continue;
                if (err == SSL_ERROR_WANT_READ && wait(POLLIN)) continue;
                return false;
            }
            // MSG_NOSIGNAL turns a write to a vanished client into an error return in place of
            // SIGPIPE.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && wait(POLLOUT)) continue;
            return false;
        }
        return true;
    }

    // Sends TLS's close_notify (when TLS), then ends our sending direction of TCP.
    void end_sending(bool tls_close) {
        // Only the sending direction ends; the client's remaining bytes can still be read until it
        // closes its side.
        std::lock_guard lk(io_);
        if (closed_) return;
        if (ssl_ && tls_close) SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_WR);
    }

    // Closes the socket (with a TCP reset when `reset`); only once nothing else polls it.
    void close_socket(bool reset) {
        std::lock_guard lk(io_);
        if (closed_) return;
        // Set before the descriptor goes, so later calls return early and cannot touch a number
        // the system has given to another socket.
        closed_ = true;
        if (reset) {
            // Lingering with a time of zero makes close discard unsent data and send a reset.
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd_);
    }

private:
    int fd_;
    SSL* ssl_;
    int wake_;
    // Atomic because stop() sets it from another thread without holding io_.
    std::atomic<bool> stopping_{false};
    std::mutex io_;
    // Guarded by io_.
    bool closed_ = false;
};

struct FakeHead {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> header(std::string_view name) const {
        const std::string want = fake_lower(name);
        for (const auto& [k, v] : headers)
            if (fake_lower(k) == want) return v;
        return std::nullopt;
    }
    // The header's value is lowered but `token` is not, so pass it in lower case. The search is
    // for a substring: "keep-alive, Upgrade" contains "upgrade".
    bool has_token(std::string_view name, std::string_view token) const {
        auto v = header(name);
        return v && fake_lower(*v).find(token) != std::string::npos;
    }
};

// Expects text whose lines all end in CRLF, which is why the caller keeps the last header's line
// end. Gives nothing for a request line without two separate spaces or a header without a colon.
std::optional<FakeHead> fake_parse_head(std::string_view text) {
    FakeHead head;
    std::size_t eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    // The target is what lies between the first and last space. In "GET /v1 HTTP/1.1" they are at
    // 3 and 7, which gives the three characters "/v1".
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    head.method = std::string(line.substr(0, sp1));
    head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t from = eol + 2;
    while (from < text.size()) {
        eol = text.find("\r\n", from);
        if (eol == std::string_view::npos) eol = text.size();
        line = text.substr(from, eol - from);
        from = eol + 2;
        if (line.empty()) break;
        // The first colon splits the line, so "Host: localhost:80" keeps its port in the value.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        head.headers.emplace_back(std::string(line.substr(0, colon)), fake_trim(line.substr(colon + 1)));
    }
    return head;
}

// The standard reason phrase of a status a refusal may carry.
std::string_view fake_reason_phrase(unsigned status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Refused";
    }
}

// `extra` must be empty or whole header lines with their CRLF, because it is pasted directly
// before Content-Length.
std::string fake_response(unsigned status, std::string_view reason, std::string_view extra, std::string_view body) {
    return fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status, reason, extra,
                       body.size(), body);
}

}  // namespace

// State shared by the acceptor, serving and reader threads. `mu` guards the members from
// `stopping` to `servers`, the contents of the connection records and each session's reader_done;
// `cv` announces their changes.
struct FakeAsrServer::Impl {
    int listen_fd = -1;
    // An eventfd that gets the acceptor out of its poll.
    int wake = -1;
    SSL_CTX* tls = nullptr;  // null: plain
    std::thread acceptor;

    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    // The default script, copied for a connection that finds the queue empty.
    Script script;
    std::deque<Script> queued;
    // In order of acceptance and kept after a connection ends, so an index stays valid for the
    // server's life.
    std::vector<std::shared_ptr<FakeConnection>> conns;
    // Kept so that stop() can wake the waits of all connections.
    std::vector<std::shared_ptr<FakeWire>> wires;
    std::vector<std::thread> servers;

    ~Impl() {
        if (tls) SSL_CTX_free(tls);
        if (listen_fd >= 0) ::close(listen_fd);
        if (wake >= 0) ::close(wake);
    }

    // Changes to a record go through here: the function runs under the lock and the waiters are
    // woken after it is released. A change made without the notification could leave a script or
    // test asleep.
    template <class F>
    void update(const std::shared_ptr<FakeConnection>& c, F&& f) {
        {
            std::lock_guard lk(mu);
            f(*c);
        }
        cv.notify_all();
    }

    // The first cause stays: once "client_close" is recorded, the "eof" that follows does not
    // replace it.
    void end_with(const std::shared_ptr<FakeConnection>& c, std::string how) {
        update(c, [&](FakeConnection& r) {
            if (r.ended.empty()) r.ended = std::move(how);
        });
    }

    // Parses without exceptions. Text that is not a JSON object, or has no string "type", gives an
    // empty string.
    static std::string type_of(const std::string& text) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object()) return {};
        auto it = j.find("type");
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    }

    // Counts from the start of the connection, not from when the wait began, so a second wait for
    // the same type needs a higher count. A count of 0 is treated as 1.
    static bool text_type_arrived(const FakeConnection& c, const std::string& type, std::size_t n) {
        std::size_t seen = 0;
        for (const auto& f : c.frames)
            if (f.kind == FakeFrame::Kind::Text && type_of(f.data) == type) ++seen;
        return seen >= std::max<std::size_t>(n, 1);
    }

    // Waits until `pred` holds (true), or the server stops or the time passes (false).
    bool wait_until(const std::shared_ptr<FakeConnection>& c, const std::function<bool(const FakeConnection&)>& pred,
                    std::chrono::milliseconds within = std::chrono::duration_cast<std::chrono::milliseconds>(kFakePatience)) {
        // The predicate runs with `mu` held and so must not call update or anything else that
        // locks it. A stop gives false even when the predicate holds.
        std::unique_lock lk(mu);
        cv.wait_for(lk, within, [&] { return stopping || pred(*c); });
        return !stopping && pred(*c);
    }

    // What one connection shares between its script and its reader.
    struct Session {
        std::shared_ptr<FakeConnection> record;
        std::shared_ptr<FakeWire> wire;
        // Set through exchange, so whichever of the two threads gets there first sends the one
        // close frame and the other does not.
        std::atomic<bool> close_sent{false};
        // After the client's close frame: answer it and end TCP. Off once a bare close frame was sent
        // (what the socket does then is the script's).
        std::atomic<bool> teardown{true};
        bool reader_done = false;  // under mu
    };

    // Records everything the client sends until the connection ends, answers pings, close frames and
    // the scripted replies.
    void read_frames(const std::shared_ptr<Session>& s, std::string buf,
                     std::vector<std::pair<std::string, std::string>> replies) {
        FakeWire& wire = *s->wire;
        // Outlives one pass of the loop, since the fragments of a message can arrive in different
        // reads.
        std::optional<FakeWireFrame> partial;
        bool tearing_down = false;
        for (;;) {
            std::vector<FakeWireFrame> frames;
            // Parsing comes before reading because `buf` may already hold frames that arrived
            // together with the upgrade request.
            if (auto bad = fake_parse_frames(buf, partial, frames)) {
                end_with(s->record, "error: " + *bad);
                // 1002 is the protocol-error code; the loop then ends and the socket is closed.
                wire.write_all(fake_server_frame(0x8, fake_close_payload(1002, "")));
                break;
            }
            for (auto& f : frames) {
                const auto now = std::chrono::steady_clock::now();
                switch (f.opcode) {
                    case 0x1:
                    case 0x2: {
                        const bool text = f.opcode == 0x1;
                        const std::string type = text ? type_of(f.payload) : std::string();
                        // Recorded before any reply is written, so a client that has its answer
                        // can rely on the message being in the record.
                        update(s->record, [&](FakeConnection& r) {
                            r.frames.push_back({text ? FakeFrame::Kind::Text : FakeFrame::Kind::Binary, f.payload,
                                                std::nullopt, now});
                        });
                        // Applies whenever a matching text arrives, not just the first time, and
                        // sends the matching answers in their listed order. Nothing goes out after
                        // a close frame.
                        for (const auto& [when, answer] : replies)
                            if (text && when == type && !s->close_sent) wire.write_all(fake_server_frame(0x1, answer));
                        break;
                    }
                    case 0x9:
                        update(s->record, [&](FakeConnection& r) {
                            r.frames.push_back({FakeFrame::Kind::Ping, f.payload, std::nullopt, now});
                        });
                        // A pong must carry the payload of its ping.
                        if (!s->close_sent) wire.write_all(fake_server_frame(0xA, f.payload));
                        break;
                    case 0xA:
                        update(s->record, [&](FakeConnection& r) {
                            r.frames.push_back({FakeFrame::Kind::Pong, f.payload, std::nullopt, now});
                        });
                        break;
                    case 0x8: {
                        std::optional<std::uint16_t> code;
                        std::string reason;
                        // The code needs two bytes: 0x03 0xE9 is 1001. With a shorter payload the
                        // record has no code and the answer uses 1000.
                        if (f.payload.size() >= 2) {
                            code = static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[0]) << 8) |
                                                              static_cast<unsigned char>(f.payload[1]));
                            reason = f.payload.substr(2);
                        }
                        // The old value tells who closed first: true means the script's close
                        // frame is already out and this is the answer to it.
                        const bool answer_to_ours = s->close_sent.exchange(true);
                        update(s->record, [&](FakeConnection& r) {
                            // After our own close this is the client's answer to it, not a close of its own.
                            if (answer_to_ours) return;
                            r.frames.push_back({FakeFrame::Kind::Close, reason, code, now});
                            if (r.ended.empty()) r.ended = "client_close";
                        });
                        if (!answer_to_ours) wire.write_all(fake_server_frame(0x8, fake_close_payload(code.value_or(1000), "")));
                        // Ends our sending side once; the loop then goes on reading until the
                        // client ends its own side.
                        if (s->teardown && !tearing_down) {
                            tearing_down = true;
                            wire.end_sending(true);
                        }
                        break;
                    }
                    default:
                        break;
                }
            }
            // Read until nothing more is there (TLS may hold records already taken off the socket),
            // then wait for the socket.
            std::string error;
            FakeWire::Read r = wire.read_some(buf, error);
            if (r == FakeWire::Read::Data) continue;
            if (r == FakeWire::Read::WouldBlock) {
                // wait gives false when the connection is being stopped, and the reader leaves
                // without recording an end.
                if (!wire.wait(POLLIN)) break;
                continue;
            }
            end_with(s->record, r == FakeWire::Read::End ? std::string("eof") : "error: " + error);
            break;
        }
        // When the wire was stopped, the socket is left open here so that a reset or drop in
        // run_actions can still decide how it closes.
        if (!wire.stopping()) wire.close_socket(false);
        // Comes last, so a script that waits for it finds the socket already dealt with.
        update(s->record, [&](FakeConnection&) { s->reader_done = true; });
    }

    // Runs the script; a reset or a drop ends it.
    void run_actions(const std::shared_ptr<Session>& s, std::thread& reader, const std::vector<Action>& actions) {
        FakeWire& wire = *s->wire;
        const auto& c = s->record;
        // Ends the reader's wait and joins it, which has to happen before the socket is closed,
        // because the reader may be polling it.
        auto stop_reader = [&] {
            wire.stop();
            if (reader.joinable()) reader.join();
        };
        // The results of the waits are not used: once the server stops they return at once and the
        // script runs through to its end.
        for (const auto& a : actions) {
            switch (a.kind) {
                case Action::Kind::WaitText:
                    wait_until(c, [&](const FakeConnection& r) { return text_type_arrived(r, a.text, a.count); });
                    break;
                case Action::Kind::WaitBinary:
                    // Counts all binary messages since the connection began, so a count of 0
                    // passes immediately.
                    wait_until(c, [&](const FakeConnection& r) { return r.binaries().size() >= a.count; });
                    break;
                case Action::Kind::WaitEnd:
                    wait_until(c, [](const FakeConnection& r) { return !r.ended.empty(); });
                    break;
                case Action::Kind::SendText:
                    wire.write_all(fake_server_frame(0x1, a.text));
                    break;
                case Action::Kind::SendBinary:
                    wire.write_all(fake_server_frame(0x2, a.text));
                    break;
                case Action::Kind::Ping:
                    wire.write_all(fake_server_frame(0x9, a.text));
                    break;
                case Action::Kind::Close:
                case Action::Kind::CloseEmpty: {
                    // Recorded before the frame is sent, so a client that hangs up quickly cannot
                    // get its own ending in first.
                    end_with(c, "server_close");
                    const std::optional<std::uint16_t> code =
                        a.kind == Action::Kind::Close ? std::optional<std::uint16_t>(a.code) : std::nullopt;
                    if (!s->close_sent.exchange(true)) wire.write_all(fake_server_frame(0x8, fake_close_payload(code, a.text)));
                    // The reader takes the client's answer and ends the connection.
                    wait_until(c, [&](const FakeConnection&) { return s->reader_done; });
                    break;
                }
                case Action::Kind::SendClose:
                    end_with(c, "server_close");
                    // Cleared before the frame goes out, because the client's answer can reach the
                    // reader straight away and would otherwise end TCP.
                    s->teardown = false;
                    if (!s->close_sent.exchange(true)) wire.write_all(fake_server_frame(0x8, fake_close_payload(a.code, a.text)));
                    break;
                case Action::Kind::Fin:
                    // Overwrites an earlier cause, unlike end_with. No close_notify is sent, so a
                    // TLS client sees a bare end of TCP.
                    update(c, [](FakeConnection& r) { r.ended = "fin"; });
                    wire.end_sending(false);
                    break;
                case Action::Kind::Reset:
                case Action::Kind::Drop:
                    // Also overwrites an earlier cause, and does so before the reader stops, so
                    // later entries through end_with do not replace it.
                    update(c, [&](FakeConnection& r) { r.ended = a.kind == Action::Kind::Reset ? "reset" : "drop"; });
                    stop_reader();
                    wire.close_socket(a.kind == Action::Kind::Reset);
                    // The socket is gone, so the remaining actions are skipped.
                    return;
                case Action::Kind::Sleep: {
                    std::unique_lock lk(mu);
                    // Sleeps on the condition variable so that stopping the server cuts it short.
                    cv.wait_for(lk, std::chrono::milliseconds(a.ms), [&] { return stopping; });
                    break;
                }
            }
        }
    }

    // One connection: TLS, the upgrade request, then the script.
    void serve(std::shared_ptr<FakeConnection> c, std::shared_ptr<FakeWire> wire, Script sc) {
        // The early returns in this function leave the socket open; the thread that called it
        // closes it afterwards.
        if (auto bad = wire->handshake()) {
            end_with(c, "error: " + *bad);
            return;
        }
        std::string buf;
        std::size_t head_end = std::string::npos;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            // The test precedes a read of at most 16 KiB, so the buffer can pass the limit by up
            // to one read.
            if (buf.size() > kFakeHeadLimit) {
                end_with(c, "error: request head too long");
                return;
            }
            std::string error;
            const FakeWire::Read r = wire->read_some(buf, error);
            if (r == FakeWire::Read::End || r == FakeWire::Read::Failed) {
                end_with(c, r == FakeWire::Read::End ? std::string("eof") : "error: " + error);
                return;
            }
            if (r == FakeWire::Read::WouldBlock && !wire->wait(POLLIN)) return;
        }
        // Adding 2 keeps the CRLF of the last header line, which the parser relies on.
        auto head = fake_parse_head(std::string_view(buf).substr(0, head_end + 2));
        // Drops the head and its blank line; what is left are frames the client sent early, handed
        // to the reader below.
        buf.erase(0, head_end + 4);
        if (!head) {
            wire->write_all(fake_response(400, "Bad Request", "", "bad request"));
            end_with(c, "error: bad request head");
            return;
        }
        // Stored before any stall or refusal, so tests can inspect the headers of connections that
        // were not upgraded.
        update(c, [&](FakeConnection& r) {
            r.target = head->target;
            r.headers = head->headers;
        });
        if (sc.stall) {
            // The connection stays open, unanswered, until the server stops.
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return stopping; });
            return;
        }
        // Requires GET, both upgrade headers and a key that is not empty; header values are
        // compared without regard to case.
        const bool upgrade = head->method == "GET" && head->has_token("Upgrade", "websocket") &&
                             head->has_token("Connection", "upgrade") &&
                             !head->header("Sec-WebSocket-Key").value_or("").empty();
        if (!upgrade) {
            wire->write_all(fake_response(400, "Bad Request", "", "not a WebSocket upgrade"));
            end_with(c, "error: not a WebSocket upgrade");
            return;
        }
        if (head->header("Sec-WebSocket-Version") != std::optional<std::string>("13")) {
            wire->write_all(fake_response(426, "Upgrade Required", "Sec-WebSocket-Version: 13\r\n", ""));
            end_with(c, "error: not a WebSocket upgrade");
            return;
        }
        // Reached only by a valid upgrade request, so a malformed one gets 400 or 426 and not the
        // scripted status.
        if (sc.refuse_status) {
            wire->write_all(fake_response(sc.refuse_status, fake_reason_phrase(sc.refuse_status), "", "refused"));
            end_with(c, "refused");
            return;
        }
        const std::string accept = fake_ws_accept(*head->header("Sec-WebSocket-Key"));
        if (!wire->write_all("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             accept + "\r\n\r\n")) {
            end_with(c, "error: upgrade answer not written");
            return;
        }
        // Set before the reader starts, so a record that holds frames is already marked as
        // upgraded.
        update(c, [](FakeConnection& r) { r.upgraded = true; });
        // Shared with the reader's lambda, which keeps the record and the wire alive while it
        // runs.
        auto s = std::make_shared<Session>();
        s->record = c;
        s->wire = wire;
        std::thread reader([this, s, rest = std::move(buf), replies = std::move(sc.replies)]() mutable {
            read_frames(s, std::move(rest), std::move(replies));
        });
        // The script runs on this thread while the reader records, which lets a wait action see
        // messages as they arrive.
        run_actions(s, reader, sc.actions);
        // The connection lives until the client ends it or the server stops.
        if (reader.joinable()) reader.join();
    }

    void accept_loop() {
        for (;;) {
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake, POLLIN, 0}};
            const int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            // The wake descriptor is checked before accepting, so a stop wins over a client that
            // is waiting to connect.
            if (r < 0 || p[1].revents != 0) return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // A client may vanish between poll and accept; the loop simply goes on.
            if (fd < 0) continue;
            auto c = std::make_shared<FakeConnection>();
            c->accepted_at = std::chrono::steady_clock::now();
            SSL* ssl = nullptr;
            if (tls) {
                ssl = SSL_new(tls);
                SSL_set_fd(ssl, fd);
            }
            auto wire = std::make_shared<FakeWire>(fd, ssl);
            Script sc;
            {
                std::lock_guard lk(mu);
                // Checked under the same lock that adds the wire: either stop() finds the wire in
                // the list, or this thread sees the flag and the wire's destructor closes the
                // socket.
                if (stopping) return;
                conns.push_back(c);
                wires.push_back(wire);
                // A queued script serves one connection; the default is copied and stays for later
                // ones.
                if (!queued.empty()) {
                    sc = std::move(queued.front());
                    queued.pop_front();
                } else {
                    sc = script;
                }
                servers.emplace_back([this, c, wire, sc = std::move(sc)]() mutable {
                    serve(c, wire, std::move(sc));
                    // However the connection ended on our side, the client sees its end now.
                    if (!wire->stopping()) wire->close_socket(false);
                });
            }
            // Wakes tests that wait for a connection index that did not exist yet.
            cv.notify_all();
        }
    }

    // Sets the flag and wakes the wires under the lock but joins without it, because the serving
    // threads need `mu` to finish. The acceptor is joined first; after that `servers` can no
    // longer grow and is walked without the lock.
    void stop() {
        {
            std::lock_guard lk(mu);
            stopping = true;
            for (auto& w : wires) w->stop();
        }
        cv.notify_all();
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
        if (acceptor.joinable()) acceptor.join();
        for (auto& t : servers)
            if (t.joinable()) t.join();
    }
};

FakeAsrServer::FakeAsrServer(bool tls) : impl_(std::make_shared<Impl>()) {
    // OpenSSL writes to its sockets with write(): a client that went away must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    if (tls) {
        pki_ = std::make_unique<TestPki>(make_test_pki());
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // The BIO reads straight from the PEM string, which therefore has to outlive it.
        BIO* cb = BIO_new_mem_buf(pki_->cert_pem.data(), static_cast<int>(pki_->cert_pem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        BIO* kb = BIO_new_mem_buf(pki_->key_pem.data(), static_cast<int>(pki_->key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        const bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(ctx, key) == 1;
        // The context holds its own references to certificate and key, and both free calls accept
        // null after a failed parse.
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("fake recognition service: TLS identity not usable");
        }
        // A client that drops TCP without close_notify then counts as a normal end, not a TLS
        // error.
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // From here Impl frees the context. The variable set next is where OpenSSL's default
        // verify paths look for CA certificates, so clients that use them accept the test CA; it
        // affects the whole process.
        impl_->tls = ctx;
        ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    }
    impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, which getsockname then writes back into `addr`.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0 ||
        ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error(std::string("fake recognition service: ") + std::strerror(errno));
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop uses both descriptors at once. The bare pointer is valid
    // because the destructor joins this thread before impl_ goes.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// The threads are joined before the certificate directory is removed. The error code keeps a
// failed removal from throwing out of the destructor.
FakeAsrServer::~FakeAsrServer() {
    impl_->stop();
    if (pki_) {
        ::unsetenv("SSL_CERT_FILE");
        std::error_code ec;
        std::filesystem::remove_all(pki_->dir, ec);
    }
}

// The path is appended as it is and so should begin with a slash. The hosts match the
// certificate's name and the address the socket is bound to.
std::string FakeAsrServer::url(std::string_view path) const {
    if (pki_) return "wss://localhost:" + std::to_string(port_) + std::string(path);
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Applies to connections accepted from now on; a running one keeps the copy it was given.
void FakeAsrServer::set_script(Script s) {
    std::lock_guard lk(impl_->mu);
    impl_->script = std::move(s);
}

// Appended behind scripts still waiting, and used up in order of acceptance.
void FakeAsrServer::queue_scripts(std::vector<Script> scripts) {
    std::lock_guard lk(impl_->mu);
    for (auto& s : scripts) impl_->queued.push_back(std::move(s));
}

// Includes refused, failed and finished connections, so the number does not go down.
std::size_t FakeAsrServer::connection_count() {
    std::lock_guard lk(impl_->mu);
    return impl_->conns.size();
}

// Waits until connection `i` exists and satisfies the predicate, then returns a copy that can be
// read without the lock. The predicate runs under the lock, so it must not call this server's
// methods that take it.
std::optional<FakeConnection> FakeAsrServer::wait_for(std::size_t i,
                                                      const std::function<bool(const FakeConnection&)>& pred,
                                                      std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    const bool ok = impl_->cv.wait_for(lk, timeout, [&] { return impl_->conns.size() > i && pred(*impl_->conns[i]); });
    if (!ok) return std::nullopt;
    return *impl_->conns[i];
}

// Returns as soon as the connection is accepted; its headers and upgrade may not be there yet.
std::optional<FakeConnection> FakeAsrServer::connection(std::size_t i, std::chrono::milliseconds timeout) {
    return wait_for(i, [](const FakeConnection&) { return true; }, timeout);
}

// Counts up and starts again at 32749, so 32748 is the peak and index 32749 gives 0. All values
// fit a signed 16-bit integer.
std::int16_t sawtooth_value(std::size_t i) { return static_cast<std::int16_t>(i % 32749); }

// `first` is the position in the endless sequence, so successive chunks join without a break.
std::vector<float> sawtooth_samples(std::size_t first, std::size_t count) {
    std::vector<float> out(count);
    // The added half keeps rounding from changing the number: 100 becomes 100.5 / 32767, and
    // multiplying by 32767 and cutting the fraction gives 100 again.
    for (std::size_t k = 0; k < count; ++k)
        out[k] = (static_cast<float>(sawtooth_value(first + k)) + 0.5f) / 32767.0f;
    return out;
}

}  // namespace kiv::test
