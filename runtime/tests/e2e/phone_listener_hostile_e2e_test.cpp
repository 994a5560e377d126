// The phone-microphone listener of the built kiv-runtime against peers on the network that do not play
// fair: floods of connections that would use up the process's descriptors or memory, messages far larger
// than the protocol needs, a peer asking for watch challenges in a loop, text that would forge log
// lines, and TLS clients offering weak suites; also what the 101 answer and the stored key file look
// like. Traffic stays on loopback; 127.0.0.x source addresses stand for devices on the network.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/ssl.h>

#include "e2e/phone_mic_fixture.hpp"
#include "fakes/flood_peer.hpp"
#include "fakes/phone_client.hpp"
#include "fakes/raw_tls_client.hpp"
#include "harness/sanitizers.hpp"

namespace kiv::test {
namespace {

using namespace phone_e2e;

constexpr const char* kUpgradeKey = "dGhlIHNhbXBsZSBub25jZQ==";

Headers upgrade_headers() {
    return {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", kUpgradeKey},
            {"Sec-WebSocket-Version", "13"}};
}

// Resident memory of a process in KiB (VmRSS), 0 when unreadable.
long rss_kib(pid_t pid) { return static_cast<long>(resident_bytes(pid) / 1024); }

// Open descriptors of a process.
int open_fds(pid_t pid) { return open_descriptors(pid); }

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Starts a masked binary message that announces 16 MiB and sends the first `sent` bytes of it (the
// server may close before all of them are written).
void start_huge_message(RawTlsClient& c, std::size_t sent) {
    std::string head{static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>(((std::uint64_t{16} << 20) >> shift) & 0xFF);
    head += std::string("\x01\x02\x03\x04", 4) + std::string(sent, 'x');
    try {
        c.write(head);
    } catch (const std::exception&) {
    }
}

// The source address of flood peer `i` (16 connections each stays within the per-address limit).
std::string flood_source(std::size_t i) { return "127.0.1." + std::to_string(1 + i / 16); }

class PhoneListenerHostile : public PhoneMicBinary {
protected:
    std::unique_ptr<RawTlsClient> open_tls(const std::string& source = "127.0.0.1") {
        auto c = std::make_unique<RawTlsClient>(listener_port_, fingerprint_, source);
        std::string err = c->handshake();
        if (!err.empty()) throw std::runtime_error("tls handshake with the listener: " + err);
        return c;
    }

    // An upgraded connection whose hello has been read.
    std::unique_ptr<RawTlsClient> upgraded(const std::string& source = "127.0.0.1") {
        auto c = open_tls(source);
        c->write(raw_request("GET", "/v1/mic", upgrade_headers()));
        HttpResponse r = c->read_response();
        if (r.status != 101) throw std::runtime_error("no upgrade: " + std::to_string(r.status));
        for (;;) {
            WsFrame f = c->read_frame();
            if (f.opcode == WsFrame::Text) break;
        }
        return c;
    }

    // GET /health on the control API: how long it took, or nullopt when it did not answer 200.
    std::optional<std::chrono::milliseconds> health_time() {
        auto t0 = Clock::now();
        try {
            HttpClient c(proc_->port(), "127.0.0.1", 5s);
            auto r = c.request("GET", "/health", {{"Authorization", std::string("Bearer ") + kToken}});
            if (r.status != 200) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    }

    // The close code of the next close frame, passing over other frames; 0 when the connection ended
    // without one.
    static std::uint16_t close_code_of(RawTlsClient& c) {
        try {
            for (;;) {
                WsFrame f = c.read_frame();
                if (f.opcode != WsFrame::Close) continue;
                if (f.payload.size() < 2) return 1005;
                return static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[0]) << 8) |
                                                  static_cast<unsigned char>(f.payload[1]));
            }
        } catch (const std::exception&) {
            return 0;
        }
    }
};

class PhoneListenerLowLimit : public PhoneListenerHostile {
protected:
    void SetUp() override {
        descriptor_limit_ = 256;
        PhoneListenerHostile::SetUp();
    }
};

TEST_F(PhoneListenerLowLimit, AConnectionFloodLeavesTheControlApiAndTheListenerServing) {
    // 24 peers with 16 connections each: more than the descriptors the process may open.
    std::vector<std::unique_ptr<RawTlsClient>> flood;
    for (std::size_t i = 0; i < 384; ++i) flood.push_back(std::make_unique<RawTlsClient>(listener_port_, fingerprint_, flood_source(i)));
    std::this_thread::sleep_for(300ms);
    const int fds = open_fds(proc_->pid());
    EXPECT_GT(fds, 100) << "the flood did not reach the runtime";
    EXPECT_LE(fds, 256 - 32) << "the listener used the descriptors kept for the rest of the runtime";
    // The control API answers, several requests at once, while the flood holds.
    std::vector<std::future<std::optional<std::chrono::milliseconds>>> probes;
    for (int i = 0; i < 8; ++i) probes.push_back(std::async(std::launch::async, [this] { return health_time(); }));
    for (auto& p : probes) {
        auto t = p.get();
        ASSERT_TRUE(t) << "the control API did not answer during the flood\n" << proc_->stderr_text();
        EXPECT_LT(t->count(), 1000);
    }
    // Refusals are logged, but not once per connection.
    const std::string& err = proc_->stderr_text();
    EXPECT_LE(count_of(err, "accept failed"), 1u) << err;
    EXPECT_LE(count_of(err, "refusing connections: descriptor"), 1u) << err;

    flood.clear();
    // Once the flood is gone, a device gets through again.
    bool served = false;
    for (auto until = Clock::now() + 5s; !served && Clock::now() < until;) {
        try {
            auto c = open_tls("127.0.0.9");
            c->write(raw_request("POST", "/v1/watch/challenge"));
            served = c->read_response().status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(200ms);
        }
    }
    EXPECT_TRUE(served) << proc_->stderr_text();
}

TEST_F(PhoneListenerHostile, OneAddressKeepsAtMostSixteenConnections) {
    std::vector<std::unique_ptr<RawTlsClient>> kept;
    std::size_t refused = 0;
    for (int i = 0; i < 24; ++i) {
        auto c = std::make_unique<RawTlsClient>(listener_port_, fingerprint_, "127.0.0.33");
        if (c->handshake().empty())
            kept.push_back(std::move(c));
        else
            ++refused;
    }
    EXPECT_EQ(kept.size(), 16u);
    EXPECT_EQ(refused, 8u);
    // Another device is not affected.
    auto other = open_tls("127.0.0.34");
    other->write(raw_request("POST", "/v1/watch/challenge"));
    EXPECT_EQ(other->read_response().status, 200);
    // One line for the address, however many it tried.
    EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][phone-mic] refusing connections from 127.0.0.33: 16 open (limit 16)", 2s));
    EXPECT_EQ(count_of(proc_->stderr_text(), "refusing connections from 127.0.0.33"), 1u);
    // A place that frees up can be taken again.
    kept.pop_back();
    bool again = false;
    for (auto until = Clock::now() + 3s; !again && Clock::now() < until;) {
        auto c = std::make_unique<RawTlsClient>(listener_port_, fingerprint_, "127.0.0.33");
        again = c->handshake().empty();
        if (again)
            kept.push_back(std::move(c));
        else
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(again);
}

TEST_F(PhoneListenerHostile, MessagesLargerThanTheProtocolNeedsClose1009) {
    // Before registration: a binary frame that announces 16 MiB, and a text greeting of 5 KiB.
    {
        auto c = upgraded();
        start_huge_message(*c, 1024);
        EXPECT_EQ(close_code_of(*c), 1009);
    }
    {
        auto c = upgraded();
        json pair{{"type", "pair"}, {"code", "ABCDEFGH"}, {"deviceName", std::string(5000, 'n')}};
        c->write_frame(WsFrame::Text, pair.dump());
        EXPECT_EQ(close_code_of(*c), 1009);
    }
    // A greeting of ordinary size is judged as usual.
    {
        auto c = upgraded();
        json pair{{"type", "pair"}, {"code", "ABCDEFGH"}, {"deviceName", std::string(1000, 'n')}};
        c->write_frame(WsFrame::Text, pair.dump());
        EXPECT_EQ(close_code_of(*c), 4401);
    }
    // Registered: an audio frame passes, a message of 200 KiB does not.
    PhoneClient phone(listener_port_, fingerprint_);
    phone.auth("phone-1", device_auth::base64(kPhoneKey));
    phone.send_binary(PhoneClient::pcm_frame(0));
    phone.send_json({{"type", "availability"}, {"available", true}});
    EXPECT_FALSE(phone.wait_closed(500ms).has_value());
    phone.send_binary(std::vector<std::uint8_t>(200 * 1024, 7));
    auto code = phone.wait_closed(3s);
    ASSERT_TRUE(code.has_value()) << "the connection stayed open";
    // The server closes while most of the 200 KiB are still unread, so the client's side may be reset
    // before it reads the close frame (0); a close frame that does arrive carries 1009.
    EXPECT_TRUE(*code == 1009 || *code == 0) << *code;
}

// The figures of a flood of 1000 TLS connections (and of 40 connections that each start a 16 MiB
// message): memory and descriptors before, during and after, and the control API's answer time during
// it. After the flood the runtime is back within 20 MiB of where it started.
TEST_F(PhoneListenerHostile, MemoryAndDescriptorsComeBackAfterFloods) {
    const pid_t pid = proc_->pid();
    ASSERT_TRUE(health_time());
    // The baseline is taken once the listener has served each kind of connection: the code they run is
    // then paged in and counts in the baseline as it does after the floods.
    {
        auto c = upgraded("127.0.3.1");
        start_huge_message(*c, 1024);
        close_code_of(*c);
        auto w = open_tls("127.0.3.2");
        w->write(raw_request("GET", "/nope"));
        w->read_response();
    }
    std::this_thread::sleep_for(1s);
    const long rss_before = rss_kib(pid);
    const int fds_before = open_fds(pid);

    std::vector<std::unique_ptr<RawTlsClient>> flood;
    std::size_t handshaken = 0;
    for (std::size_t i = 0; i < 1000; ++i) {
        auto c = std::make_unique<RawTlsClient>(listener_port_, fingerprint_, flood_source(i));
        if (c->handshake(2s).empty()) {
            ++handshaken;
            try {
                c->write(raw_request("GET", "/nope"));
            } catch (const std::exception&) {
            }
        }
        flood.push_back(std::move(c));
    }
    std::this_thread::sleep_for(300ms);
    const long rss_during = rss_kib(pid);
    const int fds_during = open_fds(pid);
    std::chrono::milliseconds worst{0};
    for (int i = 0; i < 5; ++i) {
        auto t = health_time();
        ASSERT_TRUE(t) << "the control API did not answer during the flood";
        worst = std::max(worst, *t);
    }
    flood.clear();

    // 40 peers each start a 16 MiB binary message after the upgrade.
    for (int i = 0; i < 40; ++i) {
        auto c = upgraded("127.0.2." + std::to_string(1 + i));
        start_huge_message(*c, 256 * 1024);
    }

    // A few descriptors may still be on their way out (the /health probes' connections): the flood's
    // hundreds must be gone.
    constexpr int kFdSlack = 8;
    long rss_after = 0;
    int fds_after = 0;
    for (auto until = Clock::now() + 8s; Clock::now() < until;) {
        std::this_thread::sleep_for(500ms);
        rss_after = rss_kib(pid);
        fds_after = open_fds(pid);
        if ((!kMemoryBoundsApply || rss_after - rss_before < 20 * 1024) && fds_after <= fds_before + kFdSlack) break;
    }
    std::printf("[ flood    ] 1000 connections (%zu through TLS): RSS %ld / %ld / %ld KiB, descriptors %d / %d / %d "
                "(before / during / after); slowest /health during it %lld ms\n",
                handshaken, rss_before, rss_during, rss_after, fds_before, fds_during, fds_after,
                static_cast<long long>(worst.count()));
    // At most 256 connections are open at once (the oldest that has not authenticated gives way to a new
    // one, and a few of those may still be on their way out).
    EXPECT_LE(fds_during, fds_before + 256 + 32);
    EXPECT_LT(worst.count(), 1000 * kSlowdown);
    if (kMemoryBoundsApply) {
        EXPECT_LT(rss_after - rss_before, 20 * 1024);
    }
    EXPECT_LE(fds_after, fds_before + kFdSlack);
}

TEST_F(PhoneListenerHostile, ChallengesAskedInALoopDoNotLockAGenuineWatchOut) {
    auto genuine = watch("watch-1");
    auto ch = genuine->challenge();
    ASSERT_EQ(ch.status, 200);
    {
        auto attacker = std::make_unique<WatchClient>(listener_port_, fingerprint_,
                                                      WatchClient::Identity{"watch-x", "phone-1", kPhoneKey}, "127.0.0.66");
        for (int i = 0; i < 300; ++i) ASSERT_EQ(attacker->challenge().status, 200) << i;
    }
    auto r = genuine->request("POST", "/v1/watch/connect", {{"Content-Type", "application/json"}},
                              genuine->connect_body(ch.json["nonce"], genuine->fresh_grant()).dump());
    EXPECT_EQ(r.status, 200) << r.body;
}

// Device-supplied text reaches log lines escaped, so it cannot start a line of its own.
TEST_F(PhoneListenerHostile, DeviceTextCannotForgeLogLines) {
    const std::string forged = "x\n[kiv-runtime] FORGED";
    auto code = post("/phone-mic/pairing");
    ASSERT_EQ(code.status, 200) << code.body;
    PhoneClient phone(listener_port_, fingerprint_);
    auto paired = phone.pair(json::parse(code.body)["code"].get<std::string>(), "Phone", forged + " model");
    phone.send_json({{"type", "error"}, {"code", forged + " code\x1b[2J"}});
    ASSERT_TRUE(proc_->wait_stderr("reported error", 3s)) << proc_->stderr_text();
    const std::string& err = proc_->stderr_text();
    EXPECT_EQ(err.find("\n[kiv-runtime] FORGED"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_NE(err.find("x\\n[kiv-runtime] FORGED model"), std::string::npos) << err;
}

TEST_F(PhoneListenerHostile, TheUpgradeAnswerCarriesExactlyThreeHeaders) {
    auto c = open_tls();
    c->write(raw_request("GET", "/v1/mic", upgrade_headers()));
    HttpResponse r = c->read_response();
    ASSERT_EQ(r.status, 101);
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Sec-WebSocket-Accept", "Upgrade"}));
    EXPECT_EQ(r.header("Sec-WebSocket-Accept").value_or(""), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(PhoneListenerHostile, AStoredKeyFileOpenToOthersIsTightenedOnLoad) {
    const fs::path key = fs::path(home_.path()) / "state" / "phone-mic-key.pem";
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    post("/phone-mic/config", json{{"enabled", false}}.dump());
    auto report = configure(true);
    ASSERT_EQ(report["listening"], true) << report.dump();
    EXPECT_EQ(report["fingerprint"], fingerprint_);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(proc_->wait_stderr("had mode 0644; tightened to 0600", 2s)) << proc_->stderr_text();
    EXPECT_EQ(proc_->stderr_text().find("stored certificate unusable"), std::string::npos);
}

TEST_F(PhoneListenerHostile, TlsOffersOnlyForwardSecretAeadSuites) {
    struct Case {
        const char* name;
        int max_version;
        const char* ciphers;
        bool accepted;
    };
    const Case cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, "", true},
        {"TLS 1.2 AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"TLS 1.2 AES-256-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {"TLS 1.2 ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"TLS 1.2 CBC with SHA-1", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA", false},
        {"TLS 1.2 CBC with SHA-2", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384", false},
        {"TLS 1.1", TLS1_1_VERSION, "", false},
    };
    for (const Case& c : cases) {
        RawTlsClient client(listener_port_, fingerprint_);
        client.offer(c.max_version, c.ciphers);
        std::string err = client.handshake();
        EXPECT_EQ(err.empty(), c.accepted) << c.name << ": " << err;
        if (err.empty() && c.max_version == TLS1_2_VERSION) {
            EXPECT_EQ(client.cipher(), c.ciphers) << c.name;
        }
    }
}

}  // namespace
}  // namespace kiv::test
