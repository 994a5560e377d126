// The phone-microphone listener of the built kiv-runtime against peers that have not paired: a chunked
// body whose chunk-size line never ends, a crowd from many addresses that would hold every place, a
// connection kept alive without ever authenticating, and TLS hellos that ask for costly key exchanges.
// The floods speak TLS through OpenSSL directly (fakes/raw_tls_client), sharing nothing with the front.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <thread>

#include "e2e/phone_mic_fixture.hpp"
#include "fakes/flood_peer.hpp"
#include "fakes/phone_client.hpp"
#include "fakes/raw_tls_client.hpp"
#include "harness/sanitizers.hpp"

namespace kiv::test {
namespace {

using namespace phone_e2e;

class PhoneListenerCrowd : public PhoneMicBinary {
protected:
    std::unique_ptr<RawTlsClient> tls_from(const std::string& source) {
        auto c = std::make_unique<RawTlsClient>(listener_port_, fingerprint_, source);
        std::string err = c->handshake();
        if (!err.empty()) throw std::runtime_error("tls handshake with the listener: " + err);
        return c;
    }
};

// Four addresses, none paired, each send a watch connect whose chunk-size line never ends: each
// connection is closed after a few KiB, and memory stays near where it was.
TEST_F(PhoneListenerCrowd, EndlessChunkSizeLinesAreRefusedBeforeAnyPairing) {
    const pid_t pid = proc_->pid();
    {
        auto warm = tls_from("127.0.4.9");
        warm->write(raw_request("GET", "/nope"));
        ASSERT_EQ(warm->read_response().status, 404);
    }
    std::this_thread::sleep_for(500ms);
    const std::size_t baseline = resident_bytes(pid);
    ASSERT_GT(baseline, 0u);
    std::atomic<int> closed{0};
    {
        ResidentPeak peak(pid);
        std::vector<std::thread> peers;
        for (int i = 0; i < 4; ++i) {
            peers.emplace_back([&, i] {
                auto c = tls_from("127.0.4." + std::to_string(1 + i));
                const std::string piece(1 << 20, 'b');
                try {
                    c->write("POST /v1/watch/connect HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n1;a=");
                    for (int mib = 0; mib < 40; ++mib) c->write(piece);
                } catch (const std::exception&) {
                }
                if (c->wait_closed(5s)) ++closed;
            });
        }
        for (auto& t : peers) t.join();
        if (kMemoryBoundsApply) {
            EXPECT_LT(peak.peak(), baseline + (64u << 20)) << "baseline " << baseline;
        }
    }
    EXPECT_EQ(closed.load(), 4);
    std::size_t after = 0;
    for (auto until = Clock::now() + 3s; Clock::now() < until;) {
        std::this_thread::sleep_for(250ms);
        after = resident_bytes(pid);
        if (after < baseline + (20u << 20)) break;
    }
    if (kMemoryBoundsApply) {
        EXPECT_LT(after, baseline + (20u << 20)) << "baseline " << baseline;
    }
}

// Seventeen addresses holding sixteen connections each (more than the listener's places) keep neither a
// paired phone nor a watch from connecting and authenticating.
TEST_F(PhoneListenerCrowd, ACrowdThatNeverAuthenticatesLeavesRoomForPairedDevices) {
    std::vector<std::unique_ptr<RawTlsClient>> crowd;
    for (int a = 0; a < 17; ++a) {
        for (int i = 0; i < 16; ++i) {
            try {
                auto c = std::make_unique<RawTlsClient>(listener_port_, fingerprint_, "127.0.5." + std::to_string(1 + a));
                if (c->handshake(2s).empty()) c->write(raw_request("GET", "/nope"));
                crowd.push_back(std::move(c));
            } catch (const std::exception&) {
            }
        }
    }
    std::this_thread::sleep_for(300ms);

    for (int round = 0; round < 3; ++round) {
        PhoneClient phone(listener_port_, fingerprint_, "/v1/mic", "127.0.6." + std::to_string(1 + round));
        auto ready = phone.auth("phone-1", device_auth::base64(kPhoneKey));
        EXPECT_EQ(ready["type"], "ready") << round;
    }
    auto w = std::make_unique<WatchClient>(listener_port_, fingerprint_,
                                           WatchClient::Identity{"watch-1", "phone-1", kPhoneKey}, "127.0.6.9");
    auto connected = w->connect();
    EXPECT_EQ(connected.status, 200) << connected.body;
}

// A connection that never authenticates is closed after about ten seconds, keep-alive requests included.
TEST_F(PhoneListenerCrowd, AConnectionThatNeverAuthenticatesEndsAfterItsLife) {
    auto c = tls_from("127.0.7.1");
    const auto t0 = Clock::now();
    bool ended = false;
    while (!ended && Clock::now() - t0 < 20s) {
        try {
            c->write(raw_request("GET", "/nope"));
            EXPECT_EQ(c->read_response().status, 404);
            std::this_thread::sleep_for(2s);
        } catch (const std::exception&) {
            ended = true;
        }
    }
    const auto lived = Clock::now() - t0;
    EXPECT_TRUE(ended);
    EXPECT_GE(lived, 8s);
    EXPECT_LT(lived, 14s);
}

// Key exchange is X25519 or P-256, in TLS 1.3 and 1.2; a hello that offers only finite-field groups, or
// only other curves, is refused (in TLS 1.2 the cipher suites already leave finite-field groups out).
TEST_F(PhoneListenerCrowd, KeyExchangeIsX25519OrP256Only) {
    struct Case {
        const char* name;
        int max_version;
        const char* groups;
        bool accepted;
    };
    const Case cases[] = {
        {"TLS 1.3 X25519", TLS1_3_VERSION, "X25519", true},
        {"TLS 1.3 P-256", TLS1_3_VERSION, "P-256", true},
        {"TLS 1.3 ffdhe8192", TLS1_3_VERSION, "ffdhe8192", false},
        {"TLS 1.3 ffdhe2048", TLS1_3_VERSION, "ffdhe2048", false},
        {"TLS 1.3 P-384", TLS1_3_VERSION, "P-384", false},
        {"TLS 1.3 X448", TLS1_3_VERSION, "X448", false},
        // In TLS 1.2 the groups also name the curve of the server's ECDSA certificate (P-256).
        {"TLS 1.2 X25519", TLS1_2_VERSION, "X25519:P-256", true},
        {"TLS 1.2 P-256", TLS1_2_VERSION, "P-256", true},
    };
    for (const Case& c : cases) {
        RawTlsClient client(listener_port_, fingerprint_);
        client.offer(c.max_version, "", c.groups);
        std::string err = client.handshake();
        EXPECT_EQ(err.empty(), c.accepted) << c.name << ": " << err;
    }
}

}  // namespace
}  // namespace kiv::test
