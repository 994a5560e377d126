// What the phone-microphone listener of the built kiv-runtime answers on the wire: which requests become a
// phone WebSocket, which are refused with 400 or 404 on a connection that stays usable, which reach the
// watch API; how long a client may stall before its TLS handshake, inside its request head or before its
// first WebSocket message; and that clients whose TLS start fails leave the listener serving others.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <openssl/sha.h>

#include "e2e/phone_mic_fixture.hpp"
#include "fakes/phone_client.hpp"
#include "fakes/raw_tls_client.hpp"

namespace kiv::test {
namespace {

using namespace phone_e2e;

// The sample handshake of RFC 6455, section 1.3.
constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Sec-WebSocket-Accept as RFC 6455 defines it: base64 of the SHA-1 of the key text and the fixed GUID.
std::string websocket_accept_of(const std::string& key) {
    std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return device_auth::base64(std::span<const std::uint8_t>(digest, SHA_DIGEST_LENGTH));
}

std::string key_of(std::uint8_t fill, std::size_t bytes = 16) {
    std::vector<std::uint8_t> raw(bytes, fill);
    return device_auth::base64(raw);
}

// The four headers of a WebSocket upgrade; an absent value leaves that header out.
Headers upgrade(std::optional<std::string> up = "websocket", std::optional<std::string> connection = "Upgrade",
                std::optional<std::string> key = kSampleKey, std::optional<std::string> version = "13") {
    Headers h;
    if (up) h.emplace_back("Upgrade", *up);
    if (connection) h.emplace_back("Connection", *connection);
    if (key) h.emplace_back("Sec-WebSocket-Key", *key);
    if (version) h.emplace_back("Sec-WebSocket-Version", *version);
    return h;
}

// The first text message on an upgraded connection, passing over pings.
json first_text(RawTlsClient& c) {
    for (;;) {
        WsFrame f = c.read_frame();
        if (f.opcode == WsFrame::Text) return json::parse(f.payload, nullptr, false);
        if (f.opcode != WsFrame::Ping && f.opcode != WsFrame::Pong)
            throw std::runtime_error("frame " + std::to_string(f.opcode) + " before the first text message");
    }
}

class PhoneListenerWire : public PhoneMicBinary {
protected:
    std::unique_ptr<RawTlsClient> open_tls() {
        auto c = std::make_unique<RawTlsClient>(listener_port_, fingerprint_);
        std::string err = c->handshake();
        if (!err.empty()) throw std::runtime_error("tls handshake with the listener: " + err);
        return c;
    }

    // A watch challenge on the connection: the watch API answered it when a fresh nonce came back.
    static void expect_challenge_answered(RawTlsClient& c, const std::string& context) {
        c.write(raw_request("POST", "/v1/watch/challenge"));
        HttpResponse r = c.read_response();
        EXPECT_EQ(r.status, 200) << context;
        json body = json::parse(r.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.value("nonce", "").size() == 44) << context << ": " << r.body;
    }
};

TEST_F(PhoneListenerWire, RequestsAreUpgradedRefusedOrPassedToTheWatchApi) {
    ASSERT_EQ(websocket_accept_of(kSampleKey), kSampleAccept);
    Headers two_connection_headers = upgrade("websocket", "keep-alive");
    two_connection_headers.emplace_back("Connection", "Upgrade");

    struct Case {
        std::string method;
        std::string target;
        Headers headers;
        int status;
        std::string body_has;  // a text the body holds; empty: the body must be empty
    };
    const Case cases[] = {
        {"GET", "/v1/mic", upgrade(), 101, ""},
        {"GET", "/v1/mic?x=1", upgrade("websocket", "Upgrade", key_of(1)), 101, ""},
        {"GET", "/v1/mic", upgrade("WebSocket", "keep-alive, Upgrade", key_of(2)), 101, ""},
        {"GET", "/v1/mic", two_connection_headers, 101, ""},
        {"GET", "/v1/mic", upgrade("websocket", "Upgrade", kSampleKey, "8"), 400, ""},
        {"GET", "/v1/mic", upgrade("websocket", "Upgrade", kSampleKey, std::nullopt), 400, ""},
        {"GET", "/v1/mic", upgrade("websocket", "Upgrade", key_of(3, 15)), 400, ""},
        {"GET", "/v1/mic", upgrade("websocket", "Upgrade", key_of(3, 17)), 400, ""},
        {"GET", "/v1/mic", upgrade("websocket", "Upgrade", std::nullopt), 400, ""},
        {"GET", "/v1/mic", {}, 400, ""},
        {"POST", "/v1/mic", upgrade(), 404, ""},
        {"GET", "/v1/mic/", upgrade(), 404, ""},
        {"GET", "/V1/MIC", upgrade(), 404, ""},
        {"GET", "/v1/watch", {}, 404, ""},
        {"POST", "/v1/watch", {}, 404, ""},
        {"GET", "/", {}, 404, ""},
        // The watch API's own answers: its routes, 405 for a known path with another method (which the
        // dispatcher never gives), 401 without a token, and its own empty 404 for unknown paths.
        {"POST", "/v1/watch/challenge", {}, 200, "\"nonce\""},
        {"GET", "/v1/watch/challenge?x=1", {}, 405, ""},
        {"GET", "/v1/watch/events", {}, 401, "\"error\":\"unauthorized\""},
        {"GET", "/v1/watch/", {}, 404, ""},
        {"PUT", "/v1/watch/no/such/route", {}, 404, ""},
    };
    auto check = [this](const Case& c, const std::string& what) {
        auto conn = open_tls();
        conn->write(raw_request(c.method, c.target, c.headers));
        HttpResponse r = conn->read_response();
        ASSERT_EQ(r.status, c.status) << what << ": " << r.body;
        if (c.body_has.empty())
            EXPECT_EQ(r.body, "") << what;
        else
            EXPECT_NE(r.body.find(c.body_has), std::string::npos) << what << ": " << r.body;

        if (c.status == 101) {
            std::string key;
            for (const auto& [name, value] : c.headers)
                if (name == "Sec-WebSocket-Key") key = value;
            EXPECT_EQ(r.header("Upgrade").value_or("(none)"), "websocket") << what;
            EXPECT_EQ(r.header("Connection").value_or("(none)"), "Upgrade") << what;
            EXPECT_EQ(r.header("Sec-WebSocket-Accept").value_or("(none)"), websocket_accept_of(key)) << what;
            json hello = first_text(*conn);
            EXPECT_EQ(hello.value("type", ""), "hello") << what << ": " << hello.dump();
            EXPECT_EQ(hello.value("nonce", "").size(), 44u) << what;
        } else {
            EXPECT_FALSE(r.connection_close()) << what;
            expect_challenge_answered(*conn, what + ", then a second request on the same connection");
        }
    };
    for (const auto& c : cases) {
        const std::string what = c.method + " " + c.target + " (" + std::to_string(&c - cases) + ")";
        try {
            check(c, what);
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": " << e.what();
        }
    }
}

TEST_F(PhoneListenerWire, ClientsThatStallBeforeTheirRequestAreCutOffAfterFiveSeconds) {
    struct Stall {
        const char* name;
        bool tls;
        std::string head_part;             // sent after the handshake
        std::chrono::milliseconds gap{0};  // between single bytes of head_part; 0 sends it at once
    };
    const Stall stalls[] = {
        {"a TCP connection that never starts TLS", false, "", 0ms},
        {"a request head cut off after its Host line", true, "GET /v1/mic HTTP/1.1\r\nHost: kiv-phone-mic\r\n", 0ms},
        {"a request head trickled one byte every 500 ms", true, "GET /v1/m", 500ms},
    };
    struct Outcome {
        bool closed = false;
        Clock::duration after{};
        std::string error;
    };
    std::vector<std::future<Outcome>> outcomes;
    for (const auto& s : stalls) {
        outcomes.push_back(std::async(std::launch::async, [this, &s] {
            Outcome o;
            try {
                RawTlsClient c(listener_port_, fingerprint_);
                if (s.tls) {
                    o.error = c.handshake();
                    if (!o.error.empty()) return o;
                }
                auto from = Clock::now();
                if (s.gap == 0ms) {
                    if (!s.head_part.empty()) c.write(s.head_part);
                } else {
                    for (char ch : s.head_part) {
                        c.write(std::string(1, ch));
                        std::this_thread::sleep_for(s.gap);
                    }
                }
                o.closed = c.wait_closed(8s);
                o.after = Clock::now() - from;
            } catch (const std::exception& e) {
                o.error = e.what();
            }
            return o;
        }));
    }
    // Meanwhile a client that goes straight ahead is served at once.
    std::this_thread::sleep_for(200ms);
    auto asked = Clock::now();
    auto prompt = open_tls();
    expect_challenge_answered(*prompt, "a prompt client beside stalled ones");
    EXPECT_LT(Clock::now() - asked, 1s);

    for (std::size_t i = 0; i < std::size(stalls); ++i) {
        Outcome o = outcomes[i].get();
        const char* name = stalls[i].name;
        EXPECT_EQ(o.error, "") << name;
        EXPECT_TRUE(o.closed) << name;
        EXPECT_GE(o.after, 4500ms) << name;
        EXPECT_LT(o.after, 7s) << name;
    }
}

TEST_F(PhoneListenerWire, PhoneSilentAfterTheHelloIsClosedWith4400AndNoError) {
    auto c = open_tls();
    c->write(raw_request("GET", "/v1/mic", upgrade()));
    ASSERT_EQ(c->read_response().status, 101);
    ASSERT_EQ(first_text(*c).value("type", ""), "hello");
    auto greeted = Clock::now();
    // Pings from the phone do not buy it more time for its first message.
    for (int i = 1; i <= 4; ++i) {
        std::this_thread::sleep_until(greeted + i * 1s);
        c->write_frame(WsFrame::Ping);
    }
    std::vector<std::string> texts;
    WsFrame f;
    for (;;) {
        f = c->read_frame(4s);
        if (f.opcode == WsFrame::Close) break;
        if (f.opcode == WsFrame::Text) texts.push_back(f.payload);
    }
    auto after = Clock::now() - greeted;
    EXPECT_TRUE(texts.empty()) << texts.front();
    ASSERT_EQ(f.payload.size(), 2u) << "a close code without a reason text";
    EXPECT_EQ((static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]), 4400);
    EXPECT_GE(after, 4500ms);
    EXPECT_LT(after, 7s);
    EXPECT_TRUE(c->wait_closed(3s));
}

TEST_F(PhoneListenerWire, FailedTlsStartsLeaveTheListenerServing) {
    struct BadStart {
        const char* name;
        std::function<void(RawTlsClient&)> act;
    };
    const BadStart bad_starts[] = {
        {"a client pinning another certificate",
         [](RawTlsClient& c) { EXPECT_NE(c.handshake(), ""); }},
        {"plain HTTP sent to the TLS port",
         [](RawTlsClient& c) {
             c.write(raw_request("GET", "/v1/mic", upgrade()));
             EXPECT_TRUE(c.wait_closed(2s)) << "the failed handshake ends the connection at once";
         }},
        {"a client that hangs up before any byte", [](RawTlsClient&) {}},
    };
    const std::string logged_before = proc_->stderr_text();
    for (const auto& b : bad_starts) {
        {
            RawTlsClient bad(listener_port_, std::string(64, '0'));  // pins a certificate the listener lacks
            b.act(bad);
        }
        PhoneClient phone(listener_port_, fingerprint_);
        EXPECT_EQ(phone.hello().value("nonce", "").size(), 44u) << "after " << b.name;
        auto watch_conn = open_tls();
        expect_challenge_answered(*watch_conn, std::string("after ") + b.name);
    }
    EXPECT_EQ(proc_->stderr_text(), logged_before) << "failed TLS starts are not logged";
}

}  // namespace
}  // namespace kiv::test
