#include "fakes/phone_client.hpp"

#include <random>
#include <stdexcept>

#include "fakes/device_auth.hpp"
#include "fakes/raw_tls_client.hpp"
#include "fakes/test_audio.hpp"
#include "harness/tls_client.hpp"

namespace kiv::test {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// How long the connection thread waits for bytes before it looks at its queue and timers again.
constexpr auto kTurn = std::chrono::milliseconds(10);
constexpr auto kFrameEvery = std::chrono::milliseconds(200);

std::string text_frame(const json& m) { return client_frame(WsFrame::Text, m.dump()); }

std::string random_key() {
    std::random_device rd;
    std::vector<std::uint8_t> raw(16);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rd());
    return device_auth::base64(raw);
}

}  // namespace

// One thread owns the TLS connection: it writes the queued frames, reads what arrives, answers pings and
// close frames, and runs the capture responder's timer, turn by turn.
struct PhoneClient::Impl {
    std::unique_ptr<TlsClient> conn;
    std::string rx;  // bytes read and not yet a whole frame; connection thread only after the upgrade
    WsFrame partial;  // a fragmented message so far (connection thread)
    bool in_message = false;
    std::thread io_thread;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Incoming> incoming;
    bool closed = false;
    std::optional<std::uint16_t> close_code;
    json hello;

    // Guarded by `mu`.
    std::deque<std::string> outgoing;  // whole frames
    bool stopping = false;
    bool silent = false;
    bool auto_mode = false;
    Codec auto_codec = Codec::Pcm;
    std::uint32_t auto_max = 0;
    std::uint32_t sent_frames = 0;
    std::string active_capture;
    bool stop_requested = false;
    bool streaming = false;  // frames of `active_capture` are due every 200 ms
    std::uint32_t frame_index = 0;
    Clock::time_point next_frame;

    ToneOpusEncoder tone;

    void push(Incoming in) {
        {
            std::lock_guard lk(mu);
            if (in.kind == Incoming::Kind::Closed) closed = true;
            incoming.push_back(std::move(in));
        }
        cv.notify_all();
    }

    void queue(std::string frame) {
        std::lock_guard lk(mu);
        outgoing.push_back(std::move(frame));
    }

    // Under `mu`: the capture responder's answer to a text message.
    void on_text(const json& m) {
        if (!auto_mode || !m.is_object() || !m.contains("type")) return;
        std::string type = m.value("type", "");
        std::string id = m.value("captureId", "");
        if (type == "capture_request") {
            active_capture = id;
            stop_requested = false;
            outgoing.push_back(text_frame(json{{"type", "start"}, {"captureId", id},
                                               {"codec", auto_codec == Codec::Pcm ? "pcm_s16le" : "opus"},
                                               {"sampleRate", 16000}, {"channels", 1}, {"frameMs", 200}}));
            streaming = true;
            frame_index = 0;
            next_frame = Clock::now();
        } else if (type == "capture_stop" && id == active_capture) {
            stop_requested = true;
        } else if (type == "capture_cancel" && id == active_capture) {
            active_capture.clear();
        }
    }

    // Under `mu`: the frames due by now; at the first tick after a stop request, "stop" instead.
    void run_responder() {
        while (streaming && Clock::now() >= next_frame) {
            if (active_capture.empty() || stop_requested || frame_index >= auto_max) {
                if (!active_capture.empty() && stop_requested) {
                    outgoing.push_back(text_frame(json{{"type", "stop"}, {"captureId", active_capture}}));
                    active_capture.clear();
                }
                streaming = false;
                break;
            }
            auto bytes = auto_codec == Codec::Pcm ? pcm_frame(frame_index) : tone.frame(frame_index);
            outgoing.push_back(client_frame(WsFrame::Binary, std::string(bytes.begin(), bytes.end())));
            ++frame_index;
            ++sent_frames;
            next_frame += kFrameEvery;
        }
    }

    // Connection thread: false once the connection is over.
    bool on_frame(WsFrame f) {
        // Fragments of a message are put back together; control frames may come between them.
        if (f.opcode == 0 && in_message) {
            partial.payload += f.payload;
            if (!f.fin) return true;
            in_message = false;
            f = std::move(partial);
        } else if (!f.fin && (f.opcode == WsFrame::Text || f.opcode == WsFrame::Binary)) {
            partial = std::move(f);
            in_message = true;
            return true;
        }
        switch (f.opcode) {
            case WsFrame::Text: {
                Incoming in;
                in.kind = Incoming::Kind::Text;
                in.message = json::parse(f.payload, nullptr, false);
                {
                    std::lock_guard lk(mu);
                    on_text(in.message);
                }
                in.data = std::move(f.payload);
                push(std::move(in));
                return true;
            }
            case WsFrame::Binary: {
                Incoming in;
                in.kind = Incoming::Kind::Binary;
                in.data = std::move(f.payload);
                push(std::move(in));
                return true;
            }
            case WsFrame::Ping: queue(client_frame(WsFrame::Pong, f.payload)); return true;
            case WsFrame::Close: {
                std::uint16_t code = f.payload.size() >= 2 ? static_cast<std::uint16_t>(
                                                                 (static_cast<unsigned char>(f.payload[0]) << 8) |
                                                                 static_cast<unsigned char>(f.payload[1]))
                                                           : 0;
                try {
                    conn->write(client_frame(WsFrame::Close, f.payload.substr(0, 2)));
                } catch (const std::runtime_error&) {
                }
                Incoming c;
                c.kind = Incoming::Kind::Closed;
                c.close_code = code;
                {
                    std::lock_guard lk(mu);
                    close_code = code;
                }
                push(std::move(c));
                return false;
            }
            default: return true;
        }
    }

    void run() {
        for (;;) {
            std::deque<std::string> out;
            {
                std::unique_lock lk(mu);
                // A silent phone neither reads nor writes until it is dropped; its connection stays open.
                cv.wait(lk, [&] { return stopping || !silent; });
                if (stopping) return;
                run_responder();
                out.swap(outgoing);
            }
            try {
                for (const auto& frame : out) conn->write(frame);
            } catch (const std::runtime_error&) {
                // The read below reports how the connection ended.
            }
            auto r = conn->read_some(rx, Clock::now() + kTurn);
            if (r == TlsClient::Read::Closed) {
                Incoming c;
                c.kind = Incoming::Kind::Closed;
                push(std::move(c));
                return;
            }
            while (auto f = take_frame(rx))
                if (!on_frame(std::move(*f))) return;
        }
    }

    void stop() {
        {
            std::lock_guard lk(mu);
            stopping = true;
        }
        cv.notify_all();
        if (io_thread.joinable()) io_thread.join();
    }
};

PhoneClient::PhoneClient(std::uint16_t port, std::string fingerprint, std::string target, std::string source)
    : impl_(std::make_unique<Impl>()) {
    Impl& im = *impl_;
    try {
        im.conn = std::make_unique<TlsClient>(port, std::move(fingerprint), source);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("phone client: ") + e.what());
    }
    std::string err = im.conn->handshake(std::chrono::seconds(10));
    if (!err.empty()) throw std::runtime_error("phone client: tls: " + err);
    im.conn->write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: " + random_key() + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::size_t end;
    while ((end = im.rx.find("\r\n\r\n")) == std::string::npos)
        if (im.conn->read_some(im.rx, deadline) != TlsClient::Read::Data)
            throw std::runtime_error("phone client: websocket: no answer to the upgrade");
    std::string status_line = im.rx.substr(0, im.rx.find("\r\n"));
    if (!status_line.starts_with("HTTP/1.1 101 "))
        throw std::runtime_error("phone client: websocket: upgrade declined: " + status_line);
    im.rx.erase(0, end + 4);
    im.io_thread = std::thread([&im] { im.run(); });
}

PhoneClient::~PhoneClient() { impl_->stop(); }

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

void PhoneClient::send_text(const std::string& text) { impl_->queue(client_frame(WsFrame::Text, text)); }

void PhoneClient::send_json(const json& msg) { send_text(msg.dump()); }

void PhoneClient::send_binary(const std::vector<std::uint8_t>& bytes) {
    impl_->queue(client_frame(WsFrame::Binary, std::string(bytes.begin(), bytes.end())));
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
    auto key = device_auth::unbase64(key_b64);
    if (!key) throw std::runtime_error("phone client: key is not base64");
    send_json(json{{"type", "auth"}, {"deviceId", device_id}, {"mac", device_auth::mac(*key, nonce, device_id)}, {"v", 1}});
}

json PhoneClient::auth(const std::string& device_id, const std::string& key_b64) {
    send_auth(device_id, key_b64);
    return expect("ready");
}

std::vector<std::uint8_t> PhoneClient::pcm_frame(std::uint32_t index) { return pcm_test_frame(index); }

std::vector<std::uint8_t> PhoneClient::opus_frame(std::uint32_t index) { return impl_->tone.frame(index); }

void PhoneClient::auto_capture(Codec codec, std::uint32_t max_frames) {
    std::lock_guard lk(impl_->mu);
    impl_->auto_mode = true;
    impl_->auto_codec = codec;
    impl_->auto_max = max_frames;
}

std::uint32_t PhoneClient::frames_sent() {
    std::lock_guard lk(impl_->mu);
    return impl_->sent_frames;
}

void PhoneClient::vanish() {
    Impl& im = *impl_;
    {
        std::lock_guard lk(im.mu);
        im.auto_mode = false;
        im.active_capture.clear();
        im.streaming = false;
        im.silent = false;
    }
    im.cv.notify_all();
    // The connection thread sees the connection end and reports it as closed without a code.
    im.conn->interrupt();
}

void PhoneClient::go_silent() {
    std::lock_guard lk(impl_->mu);
    impl_->silent = true;
    impl_->auto_mode = false;
    impl_->active_capture.clear();
    impl_->streaming = false;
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
