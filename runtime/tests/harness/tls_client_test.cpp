// The tests' TLS client against a TLS WebSocket server: which certificate it accepts, the bytes it
// carries, and how a read ends (data, the server's end, time-out, interruption from another thread).
#include "harness/tls_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/fake_asr_server.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUpgrade =
    "GET /v1/asr HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Reads until `out` holds `needle` or the read ends otherwise: how it ended.
TlsClient::Read read_until(TlsClient& c, std::string& out, std::string_view needle) {
    auto deadline = Clock::now() + 5s;
    while (out.find(needle) == std::string::npos) {
        auto r = c.read_some(out, deadline);
        if (r != TlsClient::Read::Data) return r;
    }
    return TlsClient::Read::Data;
}

TEST(TlsClient, TrustsOnlyThePinnedCertificate) {
    FakeAsrServer server(true);
    Script script;
    script.actions = {Action::send("pinned")};
    server.set_script(script);
    const std::string right = certificate_fingerprint(server.pki()->cert_pem);
    std::string wrong = right;
    wrong[0] = wrong[0] == '0' ? '1' : '0';

    struct Case {
        const char* name;
        std::string fingerprint;
        std::string handshake;
    };
    const std::vector<Case> cases = {
        {"the pinned certificate", right, ""},
        {"another fingerprint", wrong, "certificate fingerprint mismatch"},
        {"no fingerprint", "", "certificate fingerprint mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient client(server.port(), c.fingerprint, "127.0.0.3");
        EXPECT_EQ(client.handshake(), c.handshake);
        EXPECT_EQ(client.secure(), c.handshake.empty());
        EXPECT_EQ(client.cipher().empty(), !c.handshake.empty());
    }

    // The upgrade request reaches the server as written and its first message comes back.
    TlsClient client(server.port(), right);
    ASSERT_EQ(client.handshake(), "");
    client.write(kUpgrade);
    std::string in;
    ASSERT_EQ(read_until(client, in, "pinned"), TlsClient::Read::Data) << in;
    EXPECT_TRUE(in.starts_with("HTTP/1.1 101 ")) << in;
    // The table's connections came first.
    auto conn = server.wait_for(cases.size(), [](const FakeConnection& fc) { return fc.upgraded; });
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->target, "/v1/asr");
    EXPECT_EQ(conn->header("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
}

TEST(TlsClient, HowAReadEnds) {
    FakeAsrServer server(true);
    Script script;
    script.actions = {Action::sleep(100), Action::fin()};
    server.set_script(script);
    const std::string fingerprint = certificate_fingerprint(server.pki()->cert_pem);

    // Before the handshake the server waits for the client: nothing arrives before the deadline.
    {
        TlsClient client(server.port(), fingerprint);
        std::string in;
        auto start = Clock::now();
        EXPECT_EQ(client.read_some(in, start + 150ms), TlsClient::Read::TimedOut);
        EXPECT_GE(Clock::now() - start, 150ms);
        EXPECT_TRUE(in.empty());
    }
    // The server ends the connection after the upgrade.
    {
        TlsClient client(server.port(), fingerprint);
        ASSERT_EQ(client.handshake(), "");
        client.write(kUpgrade);
        std::string in;
        EXPECT_EQ(read_until(client, in, "never sent"), TlsClient::Read::Closed);
        EXPECT_TRUE(in.starts_with("HTTP/1.1 101 ")) << in;
    }
    // A read without deadline, blocked in another thread, ends when the connection is interrupted.
    {
        TlsClient client(server.port(), fingerprint);
        ASSERT_EQ(client.handshake(), "");
        auto reader = std::async(std::launch::async, [&client] {
            std::string in;
            return client.read_some(in);
        });
        EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
        client.interrupt();
        ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(reader.get(), TlsClient::Read::Closed);
    }
}

TEST(TlsClient, PlainBytesToATlsPortEndTheConnection) {
    FakeAsrServer server(true);
    TlsClient client(server.port(), certificate_fingerprint(server.pki()->cert_pem));
    client.write(kUpgrade);
    std::string in;
    EXPECT_EQ(read_until(client, in, "never sent"), TlsClient::Read::Closed);
    EXPECT_FALSE(client.secure());
}

TEST(TlsClient, ConnectingFromANonLocalSourceFails) {
    FakeAsrServer server(true);
    EXPECT_THROW(TlsClient(server.port(), "", "192.0.2.1"), std::runtime_error);
}

}  // namespace
}  // namespace kiv::test
