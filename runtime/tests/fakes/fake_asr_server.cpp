#include "fakes/fake_asr_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace kiv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

struct FakeAsrServer::Impl : std::enable_shared_from_this<FakeAsrServer::Impl> {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<ssl::context> tls;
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

    // Writes of one connection: the script and the replies take turns (the io_context has one thread).
    struct WriteTurn {
        bool busy = false;
    };

    static asio::awaitable<void> take_turn(std::shared_ptr<WriteTurn> turn) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (turn->busy) {
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        turn->busy = true;
    }

    template <class WS>
    static asio::awaitable<void> write_text(std::shared_ptr<WS> ws, std::shared_ptr<WriteTurn> turn, std::string text,
                                            bool binary) {
        co_await take_turn(turn);
        ws->binary(binary);
        co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        turn->busy = false;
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

    template <class WS>
    asio::awaitable<void> read_frames(std::shared_ptr<WS> ws, std::shared_ptr<FakeConnection> c,
                                      std::shared_ptr<WriteTurn> turn,
                                      std::vector<std::pair<std::string, std::string>> replies) {
        ws->control_callback([this, c](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) return;
            update(c, [&](FakeConnection& r) {
                r.frames.push_back({kind == websocket::frame_type::ping ? FakeFrame::Kind::Ping : FakeFrame::Kind::Pong,
                                    std::string(payload), std::nullopt, std::chrono::steady_clock::now()});
            });
        });
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            beast::flat_buffer buf;
            auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec == websocket::error::closed) {
                const auto& r = ws->reason();
                update(c, [&](FakeConnection& rec) {
                    FakeFrame f{FakeFrame::Kind::Close, std::string(r.reason.data(), r.reason.size()), std::nullopt,
                                std::chrono::steady_clock::now()};
                    if (r.code != websocket::close_code::none) f.code = static_cast<std::uint16_t>(r.code);
                    rec.frames.push_back(std::move(f));
                    if (rec.ended.empty()) rec.ended = "client_close";
                });
                break;
            }
            if (ec) {
                update(c, [&](FakeConnection& rec) {
                    if (rec.ended.empty())
                        rec.ended = (ec == asio::error::eof || ec == ssl::error::stream_truncated) ? "eof"
                                                                                                    : "error: " + ec.message();
                });
                break;
            }
            const bool text = ws->got_text();
            std::string data = beast::buffers_to_string(buf.data());
            const std::string type = text ? type_of(data) : std::string();
            update(c, [&](FakeConnection& rec) {
                rec.frames.push_back({text ? FakeFrame::Kind::Text : FakeFrame::Kind::Binary, std::move(data),
                                      std::nullopt, std::chrono::steady_clock::now()});
            });
            for (const auto& [when, answer] : replies)
                if (text && when == type)
                    asio::co_spawn(ex, write_text(ws, turn, answer, false), asio::detached);
        }
        ws->control_callback();
    }

    template <class WS>
    asio::awaitable<void> run_actions(std::shared_ptr<WS> ws, std::shared_ptr<FakeConnection> c,
                                      std::shared_ptr<WriteTurn> turn, std::vector<Action> actions) {
        auto& sock = beast::get_lowest_layer(*ws);
        for (const auto& a : actions) {
            switch (a.kind) {
                case Action::Kind::WaitText: {
                    std::string type = a.text;
                    std::size_t n = a.count;
                    std::function<bool(const FakeConnection&)> pred = [this, type, n](const FakeConnection& r) {
                        return text_type_arrived(r, type, n);
                    };
                    co_await wait_until(c, std::move(pred));
                    break;
                }
                case Action::Kind::WaitBinary: {
                    std::size_t n = a.count;
                    std::function<bool(const FakeConnection&)> pred = [n](const FakeConnection& r) {
                        return r.binaries().size() >= n;
                    };
                    co_await wait_until(c, std::move(pred));
                    break;
                }
                case Action::Kind::WaitEnd: {
                    std::function<bool(const FakeConnection&)> pred = [](const FakeConnection& r) {
                        return !r.ended.empty();
                    };
                    co_await wait_until(c, std::move(pred));
                    break;
                }
                case Action::Kind::SendText:
                    co_await write_text(ws, turn, a.text, false);
                    break;
                case Action::Kind::SendBinary:
                    co_await write_text(ws, turn, a.text, true);
                    break;
                case Action::Kind::Ping: {
                    co_await take_turn(turn);
                    websocket::ping_data payload(a.text.data(), a.text.data() + a.text.size());
                    co_await ws->async_ping(payload, asio::as_tuple(asio::use_awaitable));
                    turn->busy = false;
                    break;
                }
                case Action::Kind::Close: {
                    update(c, [](FakeConnection& r) {
                        if (r.ended.empty()) r.ended = "server_close";
                    });
                    websocket::close_reason reason;
                    reason.code = a.code;
                    reason.reason = websocket::reason_string(a.text.data(), a.text.data() + a.text.size());
                    co_await take_turn(turn);
                    co_await ws->async_close(reason, asio::as_tuple(asio::use_awaitable));
                    turn->busy = false;
                    break;
                }
                case Action::Kind::CloseEmpty:
                    update(c, [](FakeConnection& r) {
                        if (r.ended.empty()) r.ended = "server_close";
                    });
                    co_await take_turn(turn);
                    co_await ws->async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
                    turn->busy = false;
                    break;
                case Action::Kind::Fin: {
                    update(c, [](FakeConnection& r) { r.ended = "fin"; });
                    error_code ec;
                    sock.shutdown(tcp::socket::shutdown_send, ec);
                    break;
                }
                case Action::Kind::Reset: {
                    update(c, [](FakeConnection& r) { r.ended = "reset"; });
                    error_code ec;
                    sock.set_option(asio::socket_base::linger(true, 0), ec);
                    sock.close(ec);
                    co_return;
                }
                case Action::Kind::Sleep: {
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(a.ms));
                    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                    break;
                }
            }
        }
    }

    template <class Stream>
    asio::awaitable<void> serve_ws(std::shared_ptr<websocket::stream<Stream>> ws, std::shared_ptr<FakeConnection> c,
                                   Script sc) {
        beast::flat_buffer buf;
        bhttp::request_parser<bhttp::string_body> parser;
        auto [ec, n] = co_await bhttp::async_read(ws->next_layer(), buf, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            update(c, [&](FakeConnection& r) { r.ended = "error: " + ec.message(); });
            co_return;
        }
        auto req = parser.release();
        update(c, [&](FakeConnection& r) {
            r.target = std::string(req.target());
            for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        });
        if (sc.stall) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        if (sc.refuse_status) {
            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(sc.refuse_status), 11};
            res.set(bhttp::field::connection, "close");
            res.body() = "refused";
            res.prepare_payload();
            co_await bhttp::async_write(ws->next_layer(), res, asio::as_tuple(asio::use_awaitable));
            update(c, [](FakeConnection& r) { r.ended = "refused"; });
            co_return;
        }
        ws->auto_fragment(false);
        auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (aec) {
            update(c, [&](FakeConnection& r) { r.ended = "error: " + aec.message(); });
            co_return;
        }
        update(c, [](FakeConnection& r) { r.upgraded = true; });
        auto ex = co_await asio::this_coro::executor;
        auto turn = std::make_shared<WriteTurn>();
        asio::co_spawn(ex, read_frames(ws, c, turn, std::move(sc.replies)), asio::detached);
        co_await run_actions(ws, c, turn, std::move(sc.actions));
        // Keep the stream alive until the reader is done.
        std::function<bool(const FakeConnection&)> ended = [](const FakeConnection& r) { return !r.ended.empty(); };
        co_await wait_until(c, std::move(ended));
        asio::steady_timer t(ex, std::chrono::milliseconds(200));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> handle(tcp::socket sock, std::shared_ptr<FakeConnection> c, Script sc) {
        if (tls) {
            auto ws = std::make_shared<websocket::stream<ssl::stream<tcp::socket>>>(std::move(sock), *tls);
            auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server,
                                                                  asio::as_tuple(asio::use_awaitable));
            if (ec) {
                update(c, [&](FakeConnection& r) { r.ended = "error: " + ec.message(); });
                co_return;
            }
            // The TLS layer: HTTP is read through the ssl stream.
            co_await serve_ws<ssl::stream<tcp::socket>>(ws, c, std::move(sc));
        } else {
            auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(sock));
            co_await serve_ws<tcp::socket>(ws, c, std::move(sc));
        }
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
            asio::co_spawn(io, handle(std::move(sock), c, std::move(sc)), asio::detached);
        }
    }
};

FakeAsrServer::FakeAsrServer(bool tls) : impl_(std::make_shared<Impl>()) {
    if (tls) {
        pki_ = std::make_unique<TestPki>(make_test_pki());
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(pki_->cert_pem));
        impl_->tls->use_private_key(asio::buffer(pki_->key_pem), ssl::context::pem);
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
