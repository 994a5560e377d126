#include "fakes/phone_client.hpp"

#include <future>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fakes/test_audio.hpp"
#include "fakes/tls_pin.hpp"
#include "phone_mic/protocol.hpp"

namespace kiv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
namespace proto = kiv::phone_mic::protocol;


struct PhoneClient::Impl {
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    ssl::context ctx{ssl::context::tls_client};
    std::shared_ptr<Ws> ws;
    std::thread io_thread;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Incoming> incoming;
    bool closed = false;
    std::optional<std::uint16_t> close_code;
    json hello;

    // io thread only
    std::deque<std::pair<bool, std::string>> writes;  // (binary, payload)
    bool writing = false;
    bool silent = false;
    bool auto_mode = false;
    Codec auto_codec = Codec::Pcm;
    std::uint32_t auto_max = 0;
    std::uint32_t sent_frames = 0;
    std::string active_capture;
    bool stop_requested = false;

    ToneOpusEncoder tone;

    void push(Incoming in) {
        {
            std::lock_guard lk(mu);
            if (in.kind == Incoming::Kind::Closed) closed = true;
            incoming.push_back(std::move(in));
        }
        cv.notify_all();
    }

    // io thread
    void queue_write(bool binary, std::string payload) {
        writes.emplace_back(binary, std::move(payload));
        if (!writing) {
            writing = true;
            asio::co_spawn(ioc, writer(), asio::detached);
        }
    }

    asio::awaitable<void> writer() {
        while (!writes.empty()) {
            auto [binary, payload] = std::move(writes.front());
            writes.pop_front();
            ws->binary(binary);
            auto [ec, n] = co_await ws->async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                writes.clear();
                break;
            }
        }
        writing = false;
    }

    std::string frame_payload(std::uint32_t index) {
        auto bytes = auto_codec == Codec::Pcm ? pcm_frame(index) : tone.frame(index);
        return std::string(bytes.begin(), bytes.end());
    }

    asio::awaitable<void> stream_frames(std::string capture_id) {
        asio::steady_timer timer(ioc);
        auto next = std::chrono::steady_clock::now();
        std::uint32_t index = 0;
        while (active_capture == capture_id && !stop_requested && index < auto_max && ws) {
            queue_write(true, frame_payload(index++));
            ++sent_frames;
            next += std::chrono::milliseconds(200);
            timer.expires_at(next);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (active_capture == capture_id && stop_requested) {
            queue_write(false, json{{"type", "stop"}, {"captureId", capture_id}}.dump());
            active_capture.clear();
        }
    }

    void on_text(const json& m) {
        if (!auto_mode || !m.is_object() || !m.contains("type")) return;
        std::string type = m.value("type", "");
        std::string id = m.value("captureId", "");
        if (type == "capture_request") {
            active_capture = id;
            stop_requested = false;
            queue_write(false, json{{"type", "start"}, {"captureId", id},
                                    {"codec", auto_codec == Codec::Pcm ? "pcm_s16le" : "opus"},
                                    {"sampleRate", 16000}, {"channels", 1}, {"frameMs", 200}}
                                   .dump());
            asio::co_spawn(ioc, stream_frames(id), asio::detached);
        } else if (type == "capture_stop" && id == active_capture) {
            stop_requested = true;
        } else if (type == "capture_cancel" && id == active_capture) {
            active_capture.clear();
        }
    }

    asio::awaitable<void> reader() {
        for (;;) {
            if (silent) co_return;
            beast::flat_buffer buf;
            auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (silent) co_return;
            if (ec) {
                Incoming c;
                c.kind = Incoming::Kind::Closed;
                if (ec == websocket::error::closed) c.close_code = static_cast<std::uint16_t>(ws->reason().code);
                {
                    std::lock_guard lk(mu);
                    close_code = c.close_code;
                }
                push(std::move(c));
                co_return;
            }
            Incoming in;
            in.data = beast::buffers_to_string(buf.data());
            if (ws->got_text()) {
                in.kind = Incoming::Kind::Text;
                in.message = json::parse(in.data, nullptr, false);
                on_text(in.message);
            } else {
                in.kind = Incoming::Kind::Binary;
            }
            push(std::move(in));
        }
    }

    template <typename F>
    void run_on_io(F f) {
        std::promise<void> done;
        auto fut = done.get_future();
        asio::post(ioc, [&] {
            f();
            done.set_value();
        });
        fut.get();
    }
};

PhoneClient::PhoneClient(std::uint16_t port, std::string fingerprint, std::string target, std::string source)
    : impl_(std::make_unique<Impl>()) {
    Impl& im = *impl_;
    pin_fingerprint(im.ctx, std::move(fingerprint));
    im.work.emplace(im.ioc.get_executor());
    im.io_thread = std::thread([&im] { im.ioc.run(); });
    std::promise<std::string> connected;
    auto fut = connected.get_future();
    asio::co_spawn(
        im.ioc,
        // Parameters, not captures: the lambda object is gone once co_spawn has the coroutine.
        [](Impl& im, std::uint16_t port, std::string target, std::string source) -> asio::awaitable<std::string> {
            auto ws = std::make_shared<Ws>(im.ioc, im.ctx);
            tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
            boost::system::error_code bec;
            auto& sock = beast::get_lowest_layer(*ws).socket();
            sock.open(tcp::v4(), bec);
            if (!bec) sock.bind(tcp::endpoint(asio::ip::make_address(source), 0), bec);
            if (bec) co_return "bind " + source + ": " + bec.message();
            beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(10));
            auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(ep, asio::as_tuple(asio::use_awaitable));
            if (cec) co_return "connect: " + cec.message();
            auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
            if (hec) co_return "tls: " + hec.message();
            beast::get_lowest_layer(*ws).expires_never();
            auto [wec] = co_await ws->async_handshake("127.0.0.1", target, asio::as_tuple(asio::use_awaitable));
            if (wec) co_return "websocket: " + wec.message();
            ws->auto_fragment(false);
            im.ws = ws;
            asio::co_spawn(im.ioc, im.reader(), asio::detached);
            co_return "";
        }(im, port, target, source),
        [&connected](std::exception_ptr e, std::string r) {
            if (e) r = "exception";
            connected.set_value(r);
        });
    std::string err = fut.get();
    if (!err.empty()) {
        im.work.reset();
        im.ioc.stop();
        im.io_thread.join();
        throw std::runtime_error("phone client: " + err);
    }
}

PhoneClient::~PhoneClient() {
    Impl& im = *impl_;
    asio::post(im.ioc, [&im] {
        im.auto_mode = false;
        im.active_capture.clear();
        if (im.ws) {
            boost::system::error_code ec;
            beast::get_lowest_layer(*im.ws).socket().close(ec);
        }
    });
    im.work.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    im.ioc.stop();
    if (im.io_thread.joinable()) im.io_thread.join();
}

std::optional<json> PhoneClient::next_message(std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    std::unique_lock lk(im.mu);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (!im.incoming.empty()) {
            Incoming in = std::move(im.incoming.front());
            if (in.kind == Incoming::Kind::Closed) return std::nullopt;  // stays queued for wait_closed
            im.incoming.pop_front();
            if (in.kind == Incoming::Kind::Text) {
                if (in.message.is_object() && in.message.value("type", "") == "hello" && im.hello.is_null())
                    im.hello = in.message;
                return in.message;
            }
        }
        if (im.cv.wait_until(lk, deadline) == std::cv_status::timeout && im.incoming.empty()) return std::nullopt;
    }
}

json PhoneClient::expect(const std::string& type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("phone client: no \"" + type + "\" message in time");
        auto m = next_message(left);
        if (!m) throw std::runtime_error("phone client: closed or timed out waiting for \"" + type + "\"");
        if (m->is_object() && m->value("type", "") == type) return *m;
    }
}

std::optional<std::uint16_t> PhoneClient::wait_closed(std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    std::unique_lock lk(im.mu);
    if (!im.cv.wait_for(lk, timeout, [&] { return im.closed; })) return std::nullopt;
    return im.close_code.value_or(0);
}

bool PhoneClient::is_closed() {
    std::lock_guard lk(impl_->mu);
    return impl_->closed;
}

const json& PhoneClient::hello() {
    {
        std::lock_guard lk(impl_->mu);
        if (!impl_->hello.is_null()) return impl_->hello;
    }
    expect("hello");
    return impl_->hello;
}

void PhoneClient::send_text(const std::string& text) {
    Impl& im = *impl_;
    asio::post(im.ioc, [&im, text] {
        if (im.ws) im.queue_write(false, text);
    });
}

void PhoneClient::send_json(const json& msg) { send_text(msg.dump()); }

void PhoneClient::send_binary(const std::vector<std::uint8_t>& bytes) {
    Impl& im = *impl_;
    std::string payload(bytes.begin(), bytes.end());
    asio::post(im.ioc, [&im, payload] {
        if (im.ws) im.queue_write(true, payload);
    });
}

PhoneClient::Paired PhoneClient::pair(const std::string& typed_code, const std::string& name, const std::string& model) {
    hello();
    send_json(json{{"type", "pair"}, {"code", typed_code}, {"deviceName", name}, {"deviceModel", model}, {"v", 1}});
    auto paired = expect("paired");
    auto ready = expect("ready");
    return Paired{paired.at("deviceId").get<std::string>(), paired.at("deviceKey").get<std::string>(), ready};
}

void PhoneClient::send_auth(const std::string& device_id, const std::string& key_b64) {
    std::string nonce = hello().at("nonce").get<std::string>();
    auto key = proto::b64_decode(key_b64);
    if (!key) throw std::runtime_error("phone client: key is not base64");
    send_json(json{{"type", "auth"}, {"deviceId", device_id}, {"mac", proto::device_mac(*key, nonce, device_id)}, {"v", 1}});
}

json PhoneClient::auth(const std::string& device_id, const std::string& key_b64) {
    send_auth(device_id, key_b64);
    return expect("ready");
}

std::vector<std::uint8_t> PhoneClient::pcm_frame(std::uint32_t index) { return pcm_test_frame(index); }

std::vector<std::uint8_t> PhoneClient::opus_frame(std::uint32_t index) { return impl_->tone.frame(index); }

void PhoneClient::auto_capture(Codec codec, std::uint32_t max_frames) {
    Impl& im = *impl_;
    im.run_on_io([&] {
        im.auto_mode = true;
        im.auto_codec = codec;
        im.auto_max = max_frames;
    });
}

std::uint32_t PhoneClient::frames_sent() {
    std::uint32_t n = 0;
    impl_->run_on_io([&] { n = impl_->sent_frames; });
    return n;
}

void PhoneClient::vanish() {
    Impl& im = *impl_;
    im.run_on_io([&] {
        im.auto_mode = false;
        im.active_capture.clear();
        if (im.ws) {
            boost::system::error_code ec;
            beast::get_lowest_layer(*im.ws).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(*im.ws).socket().close(ec);
        }
    });
}

void PhoneClient::go_silent() {
    Impl& im = *impl_;
    im.run_on_io([&] {
        im.silent = true;
        im.auto_mode = false;
        im.active_capture.clear();
        // The pending read would still answer pings; abandon it (the stream is never used again).
        if (im.ws) beast::get_lowest_layer(*im.ws).cancel();
    });
}

bool phone_connect_fails(std::uint16_t port, const std::string& fingerprint) {
    try {
        PhoneClient c(port, fingerprint);
        return false;
    } catch (const std::runtime_error&) {
        return true;
    }
}

}  // namespace kiv::test
