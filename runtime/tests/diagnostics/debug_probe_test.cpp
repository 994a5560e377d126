// The connection probe: URL rules, the openssl output forms, the openssl child (real and stand-ins), and
// whole probes through the HTTP server against the fake recognition service, plain and TLS.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/stat.h>

#include "diagnostics/debug_probe.hpp"
#include "fakes/fake_asr_server.hpp"
#include "harness/app_fixture.hpp"
#include "harness/http_client.hpp"
#include "support/runtime.hpp"

namespace kiv::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Action;
using test::FakeAsrServer;
using test::FakeConnection;
using test::FakeFrame;
using test::Script;

// Sets an environment variable for the life of the guard.
class EnvGuard {
public:
    // The name is kept as a pointer, not copied, so it has to outlive the guard; the string
    // literals passed in this document do. A value already in the environment is overwritten.
    EnvGuard(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    // The variable is removed, not put back to an earlier value, so code running after the guard
    // sees it unset.
    ~EnvGuard() { ::unsetenv(name_); }

private:
    const char* name_;
};

// A stand-in for `openssl`: a shell script with the given body, which first writes its process id.
class StandIn {
public:
    // A test hands path() to the detection as the command to run, so the body decides what the
    // child prints, how it exits and whether it hangs.
    explicit StandIn(const std::string& body) {
        path_ = dir_.path() + "/openssl";
        pid_file_ = dir_.path() + "/pid";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything tries to run it. `$$` is the shell's own process id, and it
        // stays valid for a program the body starts with `exec`.
        std::ofstream(path_) << "#!/bin/sh\necho $$ > '" << pid_file_ << "'\n" << body << "\n";
        ::chmod(path_.c_str(), 0755);
    }
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_.path(); }
    // The file is read afresh on each call. While the script has not yet run, the read fails and
    // leaves p at 0, which callers take as "never started".
    pid_t pid() const {
        pid_t p = 0;
        std::ifstream(pid_file_) >> p;
        return p;
    }
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
    // nobody has waited for still exists, so false means reaped as well as dead. The test for a
    // positive id matters because kill(0, 0) addresses the caller's own process group and would
    // succeed.
    bool alive() const { return pid() > 0 && ::kill(pid(), 0) == 0; }

private:
    test::TempDir dir_;
    std::string path_;
    std::string pid_file_;
};

TEST(ProbeUrl, Rules) {
    EnvGuard host("KIV_ASR_HOST", "asr.test.example");
    struct Case {
        std::string url;
        std::string error;  // empty: allowed
        std::string scheme;
        std::uint16_t port = 0;
    };
    // The accepted rows also fix the details: a URL without a port gets 443 for wss and 80 for ws,
    // the host matches whatever its letter case, and a query does not count as part of the path. A
    // trailing slash does count, so that URL is refused.
    const Case cases[] = {
        {"wss://asr.test.example/v1/asr/stream", "", "wss", 443},
        {"wss://ASR.Test.Example:8443/v1/asr/stream?trace=1", "", "wss", 8443},
        {"ws://127.0.0.1:9000/v1/asr/stream", "", "ws", 9000},
        {"ws://127.0.0.1/v1/asr/stream", "", "ws", 80},
        {"not a url", "parse error: ", "", 0},
        {"wss://asr.test.example:70000/v1/asr/stream", "parse error: invalid port number", "", 0},
        {"ws:///v1/asr/stream", "missing host", "", 0},
        {"ws:v1/asr/stream", "missing host", "", 0},
        {"wss://asr.test.example/v1/asr/stream/", "path must be /v1/asr/stream, got /v1/asr/stream/", "", 0},
        {"wss://asr.test.example", "path must be /v1/asr/stream, got ", "", 0},
        {"ws://localhost:9000/v1/asr/stream", "disallowed scheme+host combo: ws://localhost", "", 0},
        {"wss://127.0.0.1/v1/asr/stream", "disallowed scheme+host combo: wss://127.0.0.1", "", 0},
        {"https://asr.test.example/v1/asr/stream", "disallowed scheme+host combo: https://asr.test.example", "", 0},
        {"ws://asr.test.example/v1/asr/stream", "disallowed scheme+host combo: ws://asr.test.example", "", 0},
        {"wss://evil.example/v1/asr/stream", "disallowed scheme+host combo: wss://evil.example", "", 0},
    };
    for (const auto& c : cases) {
        auto r = check_probe_url(c.url);
        // The ASSERT forms leave the test before a result is read that holds the other
        // alternative: a value is only read after success, an error only after failure.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.url << ": " << r.error();
            EXPECT_EQ(r->scheme, c.scheme) << c.url;
            EXPECT_EQ(r->port, c.port) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url;
            // An expected text ending in ": " or "got " is compared as a prefix, because what
            // follows it is left open. "not a url" only has to give some parse error, while
            // "missing host" has to match in full.
            if (c.error.ends_with(": ") || c.error.ends_with("got "))
                EXPECT_TRUE(r.error().starts_with(c.error)) << c.url << ": " << r.error();
            else
                EXPECT_EQ(r.error(), c.error) << c.url;
        }
    }
}

TEST(ProbeOpensslOutput, VersionForms) {
    // A candidate that is no version is passed over and the search goes on: "(NONE)" yields to the
    // Protocol line after it, and a bare "TLS" yields to TLSv1.1 on the next line. The "New, "
    // form counts only with a comma after the version, and a carriage return at the line end is
    // not part of the result.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"CONNECTED(00000003)\nProtocol version: TLSv1.3\n", "TLSv1.3"},
        {"SSL-Session:\n    Protocol  : TLSv1.2\n    Cipher    : X\n", "TLSv1.2"},
        {"  Protocol: TLSv1.3\r\n", "TLSv1.3"},
        {"---\nNew, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384\n", "TLSv1.3"},
        {"New, SSLv3, Cipher is X\n", "SSLv3"},
        {"New, (NONE), Cipher is (NONE)\nProtocol  : TLSv1.2\n", "TLSv1.2"},
        {"Protocol: TLS\nProtocol: TLSv1.1\n", "TLSv1.1"},
        {"New, TLSv1.3 without a comma\n", std::nullopt},
        {"verify error:num=20\nno peer certificate available\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_openssl_protocol(text), expected) << text;
}

class OpensslChild : public ::testing::Test {
protected:
    // Blocks the test until the detection has finished, so the checks that follow see the child's
    // final state and the files it wrote.
    TlsDetection detect(OpensslCommand cmd, std::string host = "svc.example", std::uint16_t port = 443) {
        return rt_->block_on(detect_tls_protocol_via_openssl(std::move(host), port, std::move(cmd)));
    }
    std::unique_ptr<rt::Runtime> rt_ = std::move(*rt::Runtime::build(2));
};

// The script quotes "$@", so each argument lands on one line whatever it contains, and dirname
// "$0" places the list next to the script, where s.dir() finds it.
TEST_F(OpensslChild, GetsAnArgumentVectorAndReadsBothStreams) {
    // The version only on standard error, in the "New, " form; the arguments written out one a line.
    StandIn s("for a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
              "echo 'no version here'\necho 'New, TLSv1.2, Cipher is X' >&2");
    auto d = detect({s.path(), 5s}, "svc.example", 8443);
    EXPECT_EQ(d.protocol, "TLSv1.2");
    EXPECT_EQ(d.method, "openssl-s-client");
    std::ifstream args(s.dir() + "/args");
    std::vector<std::string> lines;
    for (std::string l; std::getline(args, l);) lines.push_back(l);
    // The host appears twice: joined with the port for the connection, and alone as the server
    // name sent in the TLS handshake. Comparing the whole vector also catches an extra, missing or
    // reordered argument.
    EXPECT_EQ(lines, (std::vector<std::string>{"s_client", "-connect", "svc.example:8443", "-servername", "svc.example"}));
}

TEST_F(OpensslChild, FailuresOnlyShowInTheMethod) {
    // This child runs and prints, but without a version and with exit status 1; the method reports
    // only that nothing matched.
    StandIn silent("echo nothing; exit 1");
    auto none = detect({silent.path(), 5s});
    EXPECT_EQ(none.protocol, std::nullopt);
    EXPECT_EQ(none.method, "openssl-s-client (no match)");

    // Here no process is started at all. The system's reason follows the colon, so only the text
    // before it is compared.
    auto missing = detect({"/nonexistent/openssl", 5s});
    EXPECT_EQ(missing.protocol, std::nullopt);
    EXPECT_TRUE(missing.method.starts_with("openssl-s-client (spawn failed: ")) << missing.method;
}

TEST_F(OpensslChild, AHangingChildIsKilledAndReapedAtItsLimit) {
    // `exec` replaces the shell with sleep under the same process id, so the id in the file is
    // that of the process which hangs. Without it, killing the shell would leave a separate sleep
    // running.
    StandIn hang("exec sleep 60");
    const auto start = std::chrono::steady_clock::now();
    auto d = detect({hang.path(), 400ms});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(d.protocol, std::nullopt);
    EXPECT_EQ(d.method, "openssl-s-client (timeout after 400ms)");
    EXPECT_GE(took, 400ms);
    // Far below the 60 s of the sleep, so the call can only have returned because the limit cut
    // the child off.
    EXPECT_LT(took, 2s);
    // Without this check a script that never ran would pass the next line, since alive() is also
    // false for id 0.
    ASSERT_GT(hang.pid(), 0);
    EXPECT_FALSE(hang.alive());  // killed and reaped: the id no longer names a process
}

class ProbeRoute : public ::testing::Test {
protected:
    test::HttpResponse probe(const json& body) {
        return client_.request("POST", "/debug/probe-ws-connect",
                               {{"Authorization", std::string("Bearer ") + test::kTestToken},
                                {"Content-Type", "application/json"}},
                               body.dump());
    }
    // Stages that are null are skipped and leave `last` as it was, so the neighbours on both sides
    // are still compared. With tcp at 101, tls null and upgrade at 103, the check is 103 >= 101.
    // Equal times pass, since two stages may fall in the same clock tick.
    static void expect_ordered(const json& j) {
        const auto& s = j["stages"];
        std::uint64_t last = s["probeStartedAt"].get<std::uint64_t>();
        for (const char* k : {"dnsResolvedAt", "tcpConnectedAt", "tlsHandshakeDoneAt", "wsUpgradeDoneAt", "probeDoneAt"}) {
            if (s[k].is_null()) continue;
            EXPECT_GE(s[k].get<std::uint64_t>(), last) << k;
            last = s[k].get<std::uint64_t>();
        }
    }

    // Members are built in declaration order and destroyed in reverse. The variable is therefore
    // set before the application starts and removed only after it is gone, and the client can read
    // the port of an application that already exists.
    EnvGuard host_{"KIV_ASR_HOST", "localhost"};
    test::AppFixture app_;
    test::HttpClient client_{app_.port(), "127.0.0.1", 60s};
};

TEST_F(ProbeRoute, RefusedRequestsAnswer400WithTheirReason) {
    struct Case {
        json body;
        std::string text;
    };
    const Case cases[] = {
        {{{"mode", "tls-only"}, {"wsUrl", "ws://localhost:1/v1/asr/stream"}},
         "invalid wsUrl: disallowed scheme+host combo: ws://localhost"},
        {{{"mode", "tls-only"}, {"wsUrl", "wss://127.0.0.1/v1/asr/stream"}},
         "invalid wsUrl: disallowed scheme+host combo: wss://127.0.0.1"},
        {{{"mode", "tls-only"}, {"wsUrl", "ws://127.0.0.1:1/v1/asr/stream/"}},
         "invalid wsUrl: path must be /v1/asr/stream, got /v1/asr/stream/"},
        {{{"mode", "tls-only"}, {"wsUrl", "ws:///v1/asr/stream"}}, "invalid wsUrl: missing host"},
        {{{"mode", "ws-upgrade"}, {"wsUrl", "ws://127.0.0.1:1/v1/asr/stream"}}, "ws-upgrade mode requires sessionToken"},
        {{{"mode", "tls-only"}, {"wsUrl", "ws://127.0.0.1:1/v1/asr/stream"}, {"sessionToken", "t"}},
         "tls-only mode must not include sessionToken"},
    };
    for (const auto& c : cases) {
        auto r = probe(c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, c.text);
    }
    // An unknown or absent mode means the body does not fit the request type, which answers 422
    // instead of 400. Only the telling part of the text is searched for.
    auto bad_mode = probe({{"mode", "tls"}, {"wsUrl", "ws://127.0.0.1:1/v1/asr/stream"}});
    EXPECT_EQ(bad_mode.status, 422);
    EXPECT_NE(bad_mode.body.find("unknown variant `tls`"), std::string::npos) << bad_mode.body;
    auto no_mode = probe({{"wsUrl", "ws://127.0.0.1:1/v1/asr/stream"}});
    EXPECT_EQ(no_mode.status, 422);
    EXPECT_NE(no_mode.body.find("missing field `mode`"), std::string::npos) << no_mode.body;
}

TEST_F(ProbeRoute, UpgradeToThePlainServiceReportsEveryStage) {
    FakeAsrServer server;
    const std::string url = server.url("/v1/asr/stream");
    auto r = probe({{"mode", "ws-upgrade"}, {"wsUrl", url}, {"sessionToken", "tok"}, {"label", "lab"}});
    ASSERT_EQ(r.status, 200);
    const auto j = json::parse(r.body);
    std::vector<std::string> keys;
    // The default json type sorts its keys, so the order in which the reply was written shows only
    // through ordered_json.
    const auto ordered = nlohmann::ordered_json::parse(r.body);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"probeId", "mode", "label", "wsUrl", "ok", "error", "stages", "network"}));
    const std::string id = j["probeId"];
    EXPECT_TRUE(id.starts_with("probe-")) << id;
    // The prefix "probe-" has 6 characters; the remaining 36 are the length of a UUID in text
    // form.
    EXPECT_EQ(id.size(), 6u + 36u);
    EXPECT_EQ(j["mode"], "ws-upgrade");
    EXPECT_EQ(j["label"], "lab");
    EXPECT_EQ(j["wsUrl"], url);
    EXPECT_EQ(j["ok"], true);
    EXPECT_TRUE(j["error"].is_null());
    for (const char* k : {"dnsResolvedAt", "tcpConnectedAt", "wsUpgradeDoneAt", "probeDoneAt"})
        EXPECT_TRUE(j["stages"][k].is_number_unsigned()) << k;
    EXPECT_TRUE(j["stages"]["tlsHandshakeDoneAt"].is_null());
    expect_ordered(j);
    const std::string addr = "127.0.0.1:" + std::to_string(server.port());
    // The object is compared whole, so an added or missing member fails too. The inner {addr}
    // builds an array with one element.
    EXPECT_EQ(j["network"], (json{{"resolvedAddrs", {addr}}, {"remoteAddr", addr}, {"host", "127.0.0.1"},
                                  {"port", server.port()}, {"scheme", "ws"}, {"tlsNegotiatedProtocol", nullptr},
                                  {"tlsDetectionMethod", "skipped: ws://"}}));

    // The service saw the engine's handshake headers and the probe's close.
    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    // The wait was for the end of the connection, not just its start, so that the close frame
    // checked below has been recorded.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->target, "/v1/asr/stream");
    // The names are compared as a list, so their order on the wire is checked along with their
    // presence.
    EXPECT_EQ(c->header_names(), (std::vector<std::string>{"Authorization", "Host", "Connection", "Upgrade",
                                                        "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
    EXPECT_EQ(c->header("Authorization"), "Bearer tok");
    // The Host header carries the address alone, although the URL names a port.
    EXPECT_EQ(c->header("Host"), "127.0.0.1");
    ASSERT_FALSE(c->frames.empty());
    EXPECT_EQ(c->frames.back().kind, FakeFrame::Kind::Close);
    EXPECT_EQ(c->frames.back().code, 1000);
    EXPECT_EQ(c->frames.back().data, "probe");
    // The probe stops once the upgrade is done: it sends no start message and no audio, so no
    // recognition begins.
    EXPECT_TRUE(c->texts().empty());
    EXPECT_TRUE(c->binaries().empty());
}

TEST_F(ProbeRoute, StageFailuresAreReportedInsideA200) {
    FakeAsrServer refusing;
    Script refuse;
    refuse.refuse_status = 401;
    refusing.set_script(refuse);
    FakeAsrServer stalling;
    Script stall;
    stall.stall = true;
    stalling.set_script(stall);
    // A port nobody listens on: bound and closed again.
    std::uint16_t closed_port;
    {
        // The port is free again when `gone` leaves this scope, so a later connection to it is
        // refused at once instead of waiting for a time-out.
        FakeAsrServer gone;
        closed_port = gone.port();
    }
    struct Case {
        std::string what;
        json body;
        std::string stage;
        std::string message;  // prefix
        // Stages that must carry a time, and below them those that must be null. Together they
        // show how far the probe got before it failed.
        std::vector<std::string> set;
        std::vector<std::string> unset;
    };
    const Case cases[] = {
        {"upgrade refused",
         {{"mode", "ws-upgrade"}, {"wsUrl", refusing.url("/v1/asr/stream")}, {"sessionToken", "bad"}},
         "upgrade", "HTTP error: 401", {"dnsResolvedAt", "tcpConnectedAt"}, {"wsUpgradeDoneAt"}},
        {"nobody listening",
         {{"mode", "tls-only"}, {"wsUrl", "ws://127.0.0.1:" + std::to_string(closed_port) + "/v1/asr/stream"}},
         "tcp", "Connection refused", {"dnsResolvedAt"}, {"tcpConnectedAt"}},
        {"time-out 0", {{"mode", "tls-only"}, {"wsUrl", refusing.url("/v1/asr/stream")}, {"timeoutMs", 0}},
         "timeout", "probe timed out after 0ms", {}, {"dnsResolvedAt", "tcpConnectedAt"}},
        {"stalled upgrade",
         {{"mode", "ws-upgrade"}, {"wsUrl", stalling.url("/v1/asr/stream")}, {"sessionToken", "t"}, {"timeoutMs", 300}},
         "timeout", "probe timed out after 300ms", {"dnsResolvedAt", "tcpConnectedAt"}, {"wsUpgradeDoneAt"}},
        {"upgrade with a control byte in the token",
         {{"mode", "ws-upgrade"}, {"wsUrl", refusing.url("/v1/asr/stream")}, {"sessionToken", "a\r\nX-Evil: 1"}},
         "upgrade", "build: header `Authorization` holds a control character", {"tcpConnectedAt"}, {"wsUpgradeDoneAt"}},
    };
    // The order of the rows matters for the check after the loop. On the `refusing` server the
    // first row makes connection 0, the row with time-out 0 stops before the name is even resolved
    // and makes none, and the control byte row makes connection 1.
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto r = probe(c.body);
        // The request itself was served, so the status is 200 even though the probe failed; the
        // failure is in `ok` and `error`.
        ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what;
        const auto j = json::parse(r.body);
        EXPECT_EQ(j["ok"], false) << c.what;
        EXPECT_EQ(j["error"]["stage"], c.stage) << c.what;
        EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with(c.message)) << c.what << ": " << j["error"];
        // The end time is set on failures as well, time-outs included.
        EXPECT_TRUE(j["stages"]["probeDoneAt"].is_number_unsigned()) << c.what;
        for (const auto& k : c.set) EXPECT_TRUE(j["stages"][k].is_number_unsigned()) << c.what << " " << k;
        for (const auto& k : c.unset) EXPECT_TRUE(j["stages"][k].is_null()) << c.what << " " << k;
        expect_ordered(j);
    }
    // The connection of the probe whose token held a control byte carried no request at all.
    auto c = refusing.wait_for(1, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    // The request is refused while it is being built, after the TCP connection is up. Had the
    // token been written as it is, its line break would have ended the Authorization line and
    // started a header of its own.
    EXPECT_TRUE(c->headers.empty());
    EXPECT_FALSE(c->upgraded);
}

TEST_F(ProbeRoute, TlsProbeLearnsTheVersionFromTheRealOpenssl) {
    FakeAsrServer server(true);
    const std::string url = server.url("/v1/asr/stream");
    // The fixture allows wss only for localhost, so a URL with any other host would be answered
    // with 400 before a handshake.
    ASSERT_TRUE(url.starts_with("wss://localhost:")) << url;
    for (const char* mode : {"tls-only", "ws-upgrade"}) {
        json body = {{"mode", mode}, {"wsUrl", url}};
        // The token goes only with the upgrade mode: tls-only refuses it and ws-upgrade requires
        // it.
        if (std::string(mode) == "ws-upgrade") body["sessionToken"] = "tok";
        auto r = probe(body);
        ASSERT_EQ(r.status, 200) << r.body;
        const auto j = json::parse(r.body);
        EXPECT_EQ(j["ok"], true) << mode << ": " << r.body;
        EXPECT_TRUE(j["stages"]["tlsHandshakeDoneAt"].is_number_unsigned()) << mode;
        // Two booleans are compared: the upgrade stage is null exactly when the mode is tls-only.
        EXPECT_EQ(j["stages"]["wsUpgradeDoneAt"].is_null(), std::string(mode) == "tls-only") << mode;
        expect_ordered(j);
        EXPECT_EQ(j["network"]["scheme"], "wss");
        EXPECT_EQ(j["network"]["host"], "localhost");
        EXPECT_EQ(j["network"]["port"], server.port());
        EXPECT_EQ(j["network"]["remoteAddr"], "127.0.0.1:" + std::to_string(server.port()));
        // The bare name, with no remark in brackets, means the child ran in time and its output
        // held a version. This needs a working `openssl` on the machine that runs the tests.
        EXPECT_EQ(j["network"]["tlsDetectionMethod"], "openssl-s-client") << mode;
        EXPECT_EQ(j["network"]["tlsNegotiatedProtocol"], "TLSv1.3") << mode;
    }
}

// The handler is called directly, not through the HTTP server, because that lets the test pass its
// own command in place of the real `openssl`.
TEST(ProbeHandler, ATimeOutDuringTheOpensslRunKillsItAndLeavesTheVersionUnknown) {
    EnvGuard host("KIV_ASR_HOST", "localhost");
    FakeAsrServer server(true);
    StandIn hang("exec sleep 60");
    auto rt = std::move(*rt::Runtime::build(2));
    http::Request req;
    req.method = http::Method::Post;
    // There is no HTTP parser here to fill the request in, so the test sets what the handler looks
    // at itself.
    req.has_content_type = true;
    // The probe's 800 ms run out well before the 5 s allowed to the child, so it is the outer
    // limit that ends the run.
    req.body = json{{"mode", "tls-only"}, {"wsUrl", server.url("/v1/asr/stream")}, {"timeoutMs", 800}}.dump();
    const auto start = std::chrono::steady_clock::now();
    auto res = rt->block_on(probe_ws_connect(req, OpensslCommand{hang.path(), 5s}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_EQ(res.status, 200u);
    const auto j = json::parse(res.body);
    EXPECT_EQ(j["error"], (json{{"stage", "timeout"}, {"message", "probe timed out after 800ms"}}));
    // The handshake was complete before the version was looked up, and its time survives the
    // time-out.
    EXPECT_TRUE(j["stages"]["tlsHandshakeDoneAt"].is_number_unsigned());
    EXPECT_TRUE(j["network"]["tlsNegotiatedProtocol"].is_null());
    // Null, unlike the "timeout after" text the child's own limit gives: the detection was cut off
    // before it could report a method.
    EXPECT_TRUE(j["network"]["tlsDetectionMethod"].is_null());
    ASSERT_GT(hang.pid(), 0);
    EXPECT_FALSE(hang.alive());
}

}  // namespace
}  // namespace kiv::diagnostics
