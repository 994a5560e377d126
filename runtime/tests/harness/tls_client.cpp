/*
 * Makes a non-blocking socket behave like a blocking one with deadlines: an operation tries its
 * call first and polls only when told to wait. The constructor binds the source address, connects
 * and prepares the OpenSSL objects; a successful handshake sets tls_on, and from then on writes
 * and reads go through OpenSSL instead of the bare socket. The certificate callback finds its Impl
 * through the SSL's app data and leaves a flag that the handshake turns into its own error text.
 */
#include "harness/tls_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kiv::test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("tls client: bad IPv4 address " + address);
    return a;
}

// Waits until the descriptor is ready for `events` or the deadline passes: false on time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        int ms = -1;
        if (deadline != Clock::time_point::max()) {
            // Rounded up, so 0.4 ms left becomes a 1 ms poll; rounding down would give 0 and
            // report the time-out too early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            // The cap keeps the value within int. A longer wait goes round the loop: with 90 s
            // left it polls for 60,000 ms, then for about 30,000.
            ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the next call on the descriptor reports the error
        if (n == 0 && deadline != Clock::time_point::max() && Clock::now() >= deadline) return false;
    }
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a connection the peer closed; the
// test program keeps the default action, so the signal is held back for the calling thread and dropped.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before this object existed is not ours to swallow; the
        // destructor then leaves it in place.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        if (!was_pending_) {
            timespec zero{0, 0};
            // Must run before the old mask returns, because unblocking a pending SIGPIPE would
            // deliver it and end the program. With a zero timeout sigtimedwait takes a pending
            // signal or fails at once, which ends the loop.
            while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

// High half of each byte first, in lower case: 0xAF gives "af". Fingerprints are compared as plain
// strings, so the case matters.
std::string hex(const unsigned char* p, unsigned int n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string certificate_fingerprint(const std::string& cert_pem) {
    // The BIO reads straight from cert_pem without copying it, so the text must stay alive until
    // the certificate is parsed.
    BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) throw std::runtime_error("certificate_fingerprint: no certificate in the text");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool ok = X509_digest(cert, EVP_sha256(), md, &len) == 1;
    X509_free(cert);
    if (!ok) throw std::runtime_error("certificate_fingerprint: digest failed");
    return hex(md, len);
}

struct TlsClient::Impl {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    bool tls_on = false;
    std::string fingerprint;
    bool fingerprint_mismatch = false;

    ~Impl() {
        // Also runs when the TlsClient constructor throws, as impl_ is complete by then; hence the
        // checks for members not yet set. SSL_set_fd does not hand over the socket, so it is
        // closed separately, after the SSL that uses it.
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    // Trusts the leaf certificate by its fingerprint alone; the chain above it is not looked at.
    static int verify(int, X509_STORE_CTX* store) {
        // Depth 0 is the leaf. The unnamed first argument, OpenSSL's own verdict, is ignored, so a
        // self-signed certificate passes when its fingerprint fits.
        if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = static_cast<Impl*>(SSL_get_app_data(ssl));
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (cert && X509_digest(cert, EVP_sha256(), md, &len) == 1 && hex(md, len) == self->fingerprint) return 1;
        self->fingerprint_mismatch = true;
        return 0;
    }

    // The text of the first error OpenSSL queued for the failed call.
    static std::string ssl_error_text(int code) {
        unsigned long e = ERR_peek_error();
        if (e != 0) {
            const char* reason = ERR_reason_error_string(e);
            ERR_clear_error();
            return reason ? reason : "tls error " + std::to_string(e);
        }
        // drive zeroes errno before each call, so a zero here means the stream ended without a
        // system error.
        if (code == SSL_ERROR_SYSCALL) return errno != 0 ? std::strerror(errno) : "connection ended";
        if (code == SSL_ERROR_ZERO_RETURN) return "connection ended";
        return "tls error " + std::to_string(code);
    }

    // Runs one OpenSSL call until it completes, waiting for the socket as it asks: the call's result
    // (> 0 on success), or 0 with `timed_out` set when the deadline passed.
    template <typename F>
    int drive(F call, Clock::time_point deadline, int& error, bool& timed_out) {
        timed_out = false;
        for (;;) {
            // SSL_get_error also looks at this thread's error queue; an entry left by an earlier
            // call would make a plain "wait for the socket" look like a failure.
            ERR_clear_error();
            errno = 0;
            int r = call();
            if (r > 0) return r;
            error = SSL_get_error(ssl, r);
            // Follows what OpenSSL asks for, not the kind of call: a read may have to wait for
            // room to write, and a write for incoming data.
            short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (events == 0) return r;
            if (!wait_ready(fd, events, deadline)) {
                timed_out = true;
                return 0;
            }
        }
    }
};

TlsClient::TlsClient(std::uint16_t port, std::string fingerprint, const std::string& source)
    : impl_(std::make_unique<Impl>()) {
    Impl& im = *impl_;
    im.fingerprint = std::move(fingerprint);
    auto fail = [&](const char* what) {
        throw std::runtime_error(std::string("tls client: ") + what + " from " + source + ": " + std::strerror(errno));
    };
    im.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (im.fd < 0) fail("socket");
    sockaddr_in from = ipv4(source, 0);
    if (::bind(im.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) fail("bind");
    // Connects while the socket still blocks, so a failure is final and not EINPROGRESS. The
    // socket turns non-blocking only afterwards; without that, a read or write could block past
    // its deadline.
    sockaddr_in to = ipv4("127.0.0.1", port);
    if (::connect(im.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("connect");
    int one = 1;
    ::setsockopt(im.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(im.fd, F_SETFL, ::fcntl(im.fd, F_GETFL) | O_NONBLOCK);

    im.ctx = SSL_CTX_new(TLS_client_method());
    if (!im.ctx) throw std::runtime_error("tls client: no TLS context");
    im.ssl = SSL_new(im.ctx);
    if (!im.ssl) throw std::runtime_error("tls client: no TLS connection");
    // The callback gets this address back during the handshake. It stays valid because Impl lives
    // on the heap and frees the SSL itself.
    SSL_set_app_data(im.ssl, &im);
    SSL_set_verify(im.ssl, SSL_VERIFY_PEER, &Impl::verify);
    SSL_set_fd(im.ssl, im.fd);
}

TlsClient::~TlsClient() = default;

void TlsClient::offer(int max_version, const std::string& tls12_ciphers, const std::string& groups) {
    // 0 means the lowest version the library supports, so a low max_version is not cut off by a
    // higher default minimum.
    SSL_set_min_proto_version(impl_->ssl, 0);
    SSL_set_max_proto_version(impl_->ssl, max_version);
    if (!tls12_ciphers.empty()) SSL_set_cipher_list(impl_->ssl, tls12_ciphers.c_str());
    if (!groups.empty() && SSL_set1_groups_list(impl_->ssl, groups.c_str()) != 1)
        throw std::runtime_error("tls client: unknown groups " + groups);
}

std::string TlsClient::handshake(std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    int error = 0;
    bool timed_out = false;
    NoSigpipe guard;
    int r = im.drive([&] { return SSL_connect(im.ssl); }, Clock::now() + timeout, error, timed_out);
    if (timed_out) return "time-out";
    if (r <= 0) {
        std::string text = Impl::ssl_error_text(error);
        // OpenSSL reports a refused certificate only as a general verification failure, so the
        // flag decides. The text is fetched in either case, which also empties the error queue.
        return im.fingerprint_mismatch ? "certificate fingerprint mismatch" : text;
    }
    im.tls_on = true;
    return {};
}

bool TlsClient::secure() const { return impl_->tls_on; }

std::string TlsClient::cipher() const {
    const char* name = impl_->tls_on ? SSL_get_cipher_name(impl_->ssl) : nullptr;
    return name ? name : "";
}

void TlsClient::write(std::string_view bytes, std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    // One deadline covers the whole write, however many partial sends and waits it takes.
    auto deadline = Clock::now() + timeout;
    NoSigpipe guard;
    while (!bytes.empty()) {
        std::size_t n = 0;
        if (im.tls_on) {
            int error = 0;
            bool timed_out = false;
            // A repeated SSL_write must get the same buffer and length as the one that had to
            // wait. This holds because bytes shrinks only after drive returns.
            int r = im.drive([&] { return SSL_write(im.ssl, bytes.data(), static_cast<int>(bytes.size())); },
                             deadline, error, timed_out);
            if (timed_out) throw std::runtime_error("tls client: write timed out");
            if (r <= 0) throw std::runtime_error("tls client: write: " + Impl::ssl_error_text(error));
            n = static_cast<std::size_t>(r);
        } else {
            ssize_t r = ::send(im.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    throw std::runtime_error(std::string("tls client: write: ") + std::strerror(errno));
                if (!wait_ready(im.fd, POLLOUT, deadline)) throw std::runtime_error("tls client: write timed out");
                continue;
            }
            n = static_cast<std::size_t>(r);
        }
        bytes.remove_prefix(n);
    }
}

// Delivers one chunk of at most 16,384 bytes for each call. Both paths try to read before they
// look at the deadline, so data already here is returned even when the deadline has passed.
TlsClient::Read TlsClient::read_some(std::string& out, Clock::time_point deadline) {
    Impl& im = *impl_;
    char buf[16384];
    if (im.tls_on) {
        int error = 0;
        bool timed_out = false;
        NoSigpipe guard;  // a TLS 1.3 read may write a key update
        // Reading comes before polling because OpenSSL may already hold decrypted bytes, which
        // poll on the socket would not show.
        int r = im.drive([&] { return SSL_read(im.ssl, buf, sizeof buf); }, deadline, error, timed_out);
        if (timed_out) return Read::TimedOut;
        if (r <= 0) {
            ERR_clear_error();
            return Read::Closed;
        }
        out.append(buf, static_cast<std::size_t>(r));
        return Read::Data;
    }
    for (;;) {
        ssize_t r = ::recv(im.fd, buf, sizeof buf, 0);
        if (r > 0) {
            out.append(buf, static_cast<std::size_t>(r));
            return Read::Data;
        }
        if (r == 0) return Read::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::Closed;
        if (!wait_ready(im.fd, POLLIN, deadline)) return Read::TimedOut;
    }
}

// Shutdown wakes a poll in another thread but keeps the descriptor open, so its number cannot be
// reused under that thread. Only the destructor closes it.
void TlsClient::interrupt() { ::shutdown(impl_->fd, SHUT_RDWR); }

}  // namespace kiv::test
