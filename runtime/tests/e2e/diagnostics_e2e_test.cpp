// The recognition diagnostics in the built binary: the decode probe, and the connection probe with a
// stand-in `openssl` first on the search path that never answers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include "diagnostics/audio_fixtures.hpp"
#include "fakes/fake_asr_server.hpp"
#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts the runtime with a temporary home, waits for its ready port, posts to its debug routes
// and checks both the JSON answer and the lines logged on standard error. The second test also
// puts a script ahead of the real openssl on the path, then checks how long the probe took and
// that the script's process is gone.
ProcessOptions options(const TempDir& home) { return runtime_options(home); }

// The bearer token is fixed here while options() passes none, so it has to equal the default that
// runtime_options uses.
HttpResponse post(HttpClient& c, const std::string& path, const json& body) {
    return c.request("POST", path, {{"Authorization", "Bearer e2e-token"}, {"Content-Type", "application/json"}},
                     body.dump());
}

TEST(DiagnosticsBinary, DecodeProbeOfAWavFile) {
    TempDir home;
    const std::string wav = home.path() + "/one.wav";
    // 16000 samples at 16000 Hz give 16000 / 16000 = 1.0 s, the duration that the answer and the
    // DONE line must both show.
    write_bytes(wav, wav_bytes({}, pcm16_bytes(sine16(440, 16000, 16000))));
    RuntimeProcess p(options(home));
    auto port = p.wait_ready();
    ASSERT_TRUE(port);
    HttpClient client(*port);
    auto r = post(client, "/debug/replay-probe", {{"file_path", wav}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"channels":1,"duration_secs":1.0,"ok":true,"sample_rate":16000,"samples":16000})");
    EXPECT_TRUE(p.wait_stderr("[kiv-runtime] replay-probe: >>> HANDLER ENTERED, file=" + wav + "\n", 2s));
    EXPECT_TRUE(p.wait_stderr("[kiv-runtime] replay-probe: DONE, samples=16000 rate=16000 ch=1 duration=1.0s\n", 2s))
        << p.stderr_text();
}

TEST(DiagnosticsBinary, AHangingOpensslIsKilledAtItsLimitAndTheProbeStillSucceeds) {
    FakeAsrServer server(true);
    TempDir home;
    TempDir bin;
    const std::string pid_file = bin.path() + "/pid";
    const std::string script = bin.path() + "/openssl";
    // exec keeps the shell's process id, so the number written from $$ is also that of the sleep.
    // The stream is a temporary and closes at the end of this statement, before the script can be
    // run.
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pid_file << "'\nexec sleep 60\n";
    ::chmod(script.c_str(), 0755);

    ProcessOptions o = options(home);
    // The old path stays behind the new directory because the script itself looks up sleep there.
    o.env["PATH"] = bin.path() + ":" + std::getenv("PATH");
    o.env["KIV_ASR_HOST"] = "localhost";
    o.env["SSL_CERT_FILE"] = server.pki()->ca_file.string();
    RuntimeProcess p(o);
    auto port = p.wait_ready();
    ASSERT_TRUE(port);
    HttpClient client(*port, "127.0.0.1", 20s);
    const std::string url = server.url("/v1/asr/stream");
    const auto start = std::chrono::steady_clock::now();
    auto r = post(client, "/debug/probe-ws-connect", {{"mode", "tls-only"}, {"wsUrl", url}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = json::parse(r.body);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["network"]["tlsDetectionMethod"], "openssl-s-client (timeout after 5s)");
    EXPECT_TRUE(j["network"]["tlsNegotiatedProtocol"].is_null());
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 8s);

    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A killed child that was not reaped would
    // still give 0.
    EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped by the runtime
    EXPECT_TRUE(p.wait_stderr("[kiv-runtime][probe] done id=" + j["probeId"].get<std::string>() +
                                  " mode=TlsOnly ok=true label=None url=" + url + "\n",
                              2s))
        << p.stderr_text();
}

}  // namespace
}  // namespace kiv::test
