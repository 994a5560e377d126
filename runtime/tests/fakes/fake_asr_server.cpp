#include "fakes/fake_asr_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "support/tls_front.hpp"
#include "support/ws_connection.hpp"

namespace kiv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------------
// Test PKI

namespace {

std::string pem_of_cert(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

std::string pem_of_key(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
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
        add_ext(c, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_ext(c, iss, NID_ext_key_usage, "serverAuth");
    }
    X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
    return c;
}

}  // namespace

TestPki make_test_pki() {
    TestPki pki;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* srv_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "kiv test CA", nullptr, nullptr, true, 1);
    X509* srv = make_cert(srv_key, "localhost", ca, ca_key, false, 2);
    pki.ca_pem = pem_of_cert(ca);
    pki.cert_pem = pem_of_cert(srv);
    pki.key_pem = pem_of_key(srv_key);
    X509_free(ca);
    X509_free(srv);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(srv_key);

    std::mt19937_64 rng(std::random_device{}());
    pki.dir = std::filesystem::temp_directory_path() / ("kiv-test-pki-" + std::to_string(rng()));
    std::filesystem::create_directories(pki.dir);
    pki.ca_file = pki.dir / "ca.pem";
    std::ofstream(pki.ca_file) << pki.ca_pem;
    return pki;
}

// ---------------------------------------------------------------------------------------------------
// Connection records

std::vector<std::string> FakeConnection::header_names() const {
    std::vector<std::string> names;
    for (const auto& [k, v] : headers) names.push_back(k);
    return names;
}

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
constexpr auto kPatience = std::chrono::hours(1);
// The largest message read (what a WebSocket layer takes by default).
constexpr std::size_t kReadLimit = 16 * 1024 * 1024;

bool has_token(const front::RequestHead& head, std::string_view name, std::string_view token) {
    const auto value = head.header(name);
    if (!value) return false;
    std::string lower(*value);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower.find(token) != std::string::npos;
}

// What a WebSocket server answers to a request that is no valid upgrade; nullopt for a valid one.
std::optional<http::Response> upgrade_refusal(const front::RequestHead& head) {
    if (head.method != "GET" || !has_token(head, "Upgrade", "websocket") || !has_token(head, "Connection", "upgrade") ||
        head.header("Sec-WebSocket-Key").value_or("").empty())
        return http::Response::text(400, "not a WebSocket upgrade");
    if (head.header("Sec-WebSocket-Version") != std::optional<std::string_view>("13"))
        return http::Response::empty(426).with_header("Sec-WebSocket-Version", "13");
    return std::nullopt;
}

}  // namespace

struct FakeAsrServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::shared_ptr<ws::TlsServerConfig> tls;  // null: plain
    std::thread thread;

    std::mutex mu;
    std::condition_variable cv;
    Script script;
    std::deque<Script> queued;
    std::vector<std::shared_ptr<FakeConnection>> conns;

    template <class F>
    void update(const std::shared_ptr<FakeConnection>& c, F&& f) {
        {
            std::lock_guard lk(mu);
            f(*c);
        }
        cv.notify_all();
    }

    void end_with(const std::shared_ptr<FakeConnection>& c, std::string how) {
        update(c, [&](FakeConnection& r) {
            if (r.ended.empty()) r.ended = std::move(how);
        });
    }

    static std::string type_of(const std::string& text) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object()) return {};
        auto it = j.find("type");
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    }

    bool text_type_arrived(const FakeConnection& c, const std::string& type, std::size_t n) {
        std::size_t seen = 0;
        for (const auto& f : c.frames)
            if (f.kind == FakeFrame::Kind::Text && type_of(f.data) == type) ++seen;
        return seen >= std::max<std::size_t>(n, 1);
    }

    asio::awaitable<void> wait_until(const std::shared_ptr<FakeConnection>& c,
                                     std::function<bool(const FakeConnection&)> pred) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
            {
                std::lock_guard lk(mu);
                if (pred(*c)) co_return;
            }
            t.expires_after(std::chrono::milliseconds(2));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    static asio::awaitable<void> send(std::shared_ptr<ws::WsConnection> conn, ws::Message m) {
        // A failed write shows in how the connection ends.
        auto sending = conn->send(std::move(m));
        co_await std::move(sending);
    }

    // Records everything the client sends until its side ends, and answers the scripted replies.
    asio::awaitable<void> read_frames(std::shared_ptr<ws::WsConnection> conn, ws::Incoming in,
                                      std::shared_ptr<FakeConnection> c,
                                      std::vector<std::pair<std::string, std::string>> replies) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto receiving = in.recv();
            std::optional<ws::Message> m = co_await std::move(receiving);
            if (!m) break;
            const auto now = std::chrono::steady_clock::now();
            using Kind = ws::Message::Kind;
            switch (m->kind) {
                case Kind::Text:
                case Kind::Binary: {
                    const bool text = m->kind == Kind::Text;
                    const std::string type = text ? type_of(m->data) : std::string();
                    update(c, [&](FakeConnection& r) {
                        r.frames.push_back({text ? FakeFrame::Kind::Text : FakeFrame::Kind::Binary, std::move(m->data),
                                            std::nullopt, now});
                    });
                    for (const auto& [when, answer] : replies)
                        if (text && when == type) asio::co_spawn(ex, send(conn, ws::Message::text(answer)), asio::detached);
                    break;
                }
                case Kind::Ping:
                case Kind::Pong:
                    update(c, [&](FakeConnection& r) {
                        r.frames.push_back({m->kind == Kind::Ping ? FakeFrame::Kind::Ping : FakeFrame::Kind::Pong,
                                            std::move(m->data), std::nullopt, now});
                    });
                    break;
                case Kind::Close:
                    update(c, [&](FakeConnection& r) {
                        // After our own close this is the client's answer to it, not a close of its own.
                        if (r.ended == "server_close") return;
                        r.frames.push_back({FakeFrame::Kind::Close, std::move(m->data), m->code, now});
                        if (r.ended.empty()) r.ended = "client_close";
                    });
                    break;
                case Kind::Error:
                    end_with(c, m->error_code == "connection_lost" ? std::string("eof") : "error: " + m->data);
                    break;
            }
        }
    }

    asio::awaitable<void> run_actions(std::shared_ptr<ws::WsConnection> conn, std::shared_ptr<FakeConnection> c,
                                      std::vector<Action> actions) {
        for (const auto& a : actions) {
            std::function<bool(const FakeConnection&)> pred;
            std::optional<ws::Message> out;
            switch (a.kind) {
                case Action::Kind::WaitText:
                    pred = [this, type = a.text, n = a.count](const FakeConnection& r) {
                        return text_type_arrived(r, type, n);
                    };
                    break;
                case Action::Kind::WaitBinary:
                    pred = [n = a.count](const FakeConnection& r) { return r.binaries().size() >= n; };
                    break;
                case Action::Kind::WaitEnd:
                    pred = [](const FakeConnection& r) { return !r.ended.empty(); };
                    break;
                case Action::Kind::SendText:
                    out = ws::Message::text(a.text);
                    break;
                case Action::Kind::SendBinary:
                    out = ws::Message::binary(a.text);
                    break;
                case Action::Kind::Ping:
                    out = ws::Message::ping(a.text);
                    break;
                case Action::Kind::Close:
                    end_with(c, "server_close");
                    out = ws::Message::close(a.code, a.text);
                    break;
                case Action::Kind::CloseEmpty:
                    end_with(c, "server_close");
                    out = ws::Message::close_empty();
                    break;
                case Action::Kind::Fin:
                    update(c, [](FakeConnection& r) { r.ended = "fin"; });
                    conn->half_close();
                    break;
                case Action::Kind::Reset:
                    update(c, [](FakeConnection& r) { r.ended = "reset"; });
                    conn->reset();
                    co_return;
                case Action::Kind::Sleep: {
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(a.ms));
                    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                    break;
                }
            }
            if (pred) {
                auto waiting = wait_until(c, std::move(pred));
                co_await std::move(waiting);
            }
            if (out) {
                auto sending = send(conn, std::move(*out));
                co_await std::move(sending);
            }
        }
    }

    // One connection, on its front's strand: TLS, the upgrade request, then the script.
    asio::awaitable<void> serve(front::TlsFront front, std::shared_ptr<FakeConnection> c, Script sc) {
        auto shaking = front.handshake(kPatience);
        auto shaken = co_await std::move(shaking);
        if (!shaken) {
            end_with(c, "error: " + shaken.error().message());
            co_return;
        }
        auto reading = front.read_head(kPatience);
        auto head = co_await std::move(reading);
        if (!head) {
            end_with(c, "error: " + head.error().message());
            co_return;
        }
        update(c, [&](FakeConnection& r) {
            r.target = head->target;
            r.headers = head->headers;
        });
        if (sc.stall) {
            // The front stays open, unanswered, with this coroutine.
            asio::steady_timer t(co_await asio::this_coro::executor, kPatience);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        std::optional<http::Response> refusal = upgrade_refusal(*head);
        if (!refusal && sc.refuse_status) refusal = http::Response{sc.refuse_status, {}, "refused", {}};
        if (refusal) {
            auto writing = front.write_response(std::move(*refusal), 11, false, kPatience);
            co_await std::move(writing);
            end_with(c, sc.refuse_status ? "refused" : "error: not a WebSocket upgrade");
            co_return;
        }
        std::string key(*head->header("Sec-WebSocket-Key"));
        auto accepting = ws::WsConnection::accept_upgrade(std::move(front), head->target, std::move(key),
                                                          ws::ServerOptions{kReadLimit});
        auto accepted = co_await std::move(accepting);
        if (!accepted) {
            end_with(c, "error: " + accepted.error().message());
            co_return;
        }
        std::shared_ptr<ws::WsConnection> conn = std::move(*accepted);
        update(c, [](FakeConnection& r) { r.upgraded = true; });
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, read_frames(conn, conn->take_incoming(), c, std::move(sc.replies)), asio::detached);
        auto acting = run_actions(conn, c, std::move(sc.actions));
        co_await std::move(acting);
        // Keep the connection until its end is known (the read side keeps the socket open after that
        // while the client still sends).
        std::function<bool(const FakeConnection&)> ended = [](const FakeConnection& r) { return !r.ended.empty(); };
        auto waiting = wait_until(c, std::move(ended));
        co_await std::move(waiting);
        asio::steady_timer t(ex, std::chrono::milliseconds(200));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto c = std::make_shared<FakeConnection>();
            c->accepted_at = std::chrono::steady_clock::now();
            Script sc;
            {
                std::lock_guard lk(mu);
                conns.push_back(c);
                if (!queued.empty()) {
                    sc = std::move(queued.front());
                    queued.pop_front();
                } else {
                    sc = script;
                }
            }
            cv.notify_all();
            front::TlsFront front(std::move(sock), tls);
            auto ex = front.executor();
            asio::co_spawn(ex, serve(std::move(front), c, std::move(sc)), asio::detached);
        }
    }
};

FakeAsrServer::FakeAsrServer(bool tls) : impl_(std::make_shared<Impl>()) {
    if (tls) {
        pki_ = std::make_unique<TestPki>(make_test_pki());
        auto config = ws::make_tls_server_config(pki_->cert_pem, pki_->key_pem);
        if (!config) throw std::runtime_error("fake recognition service: " + config.error().full());
        impl_->tls = std::move(*config);
        ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeAsrServer::~FakeAsrServer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    if (pki_) {
        ::unsetenv("SSL_CERT_FILE");
        std::error_code ec;
        std::filesystem::remove_all(pki_->dir, ec);
    }
}

std::string FakeAsrServer::url(std::string_view path) const {
    if (pki_) return "wss://localhost:" + std::to_string(port_) + std::string(path);
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeAsrServer::set_script(Script s) {
    std::lock_guard lk(impl_->mu);
    impl_->script = std::move(s);
}

void FakeAsrServer::queue_scripts(std::vector<Script> scripts) {
    std::lock_guard lk(impl_->mu);
    for (auto& s : scripts) impl_->queued.push_back(std::move(s));
}

std::size_t FakeAsrServer::connection_count() {
    std::lock_guard lk(impl_->mu);
    return impl_->conns.size();
}

std::optional<FakeConnection> FakeAsrServer::wait_for(std::size_t i,
                                                      const std::function<bool(const FakeConnection&)>& pred,
                                                      std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    const bool ok = impl_->cv.wait_for(lk, timeout, [&] { return impl_->conns.size() > i && pred(*impl_->conns[i]); });
    if (!ok) return std::nullopt;
    return *impl_->conns[i];
}

std::optional<FakeConnection> FakeAsrServer::connection(std::size_t i, std::chrono::milliseconds timeout) {
    return wait_for(i, [](const FakeConnection&) { return true; }, timeout);
}

std::int16_t sawtooth_value(std::size_t i) { return static_cast<std::int16_t>(i % 32749); }

std::vector<float> sawtooth_samples(std::size_t first, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t k = 0; k < count; ++k)
        out[k] = (static_cast<float>(sawtooth_value(first + k)) + 0.5f) / 32767.0f;
    return out;
}

}  // namespace kiv::test
