// kiv-runtime as a black box: environment, standard streams, HTTP and exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// The default token is the one the tests write into their Authorization headers, so the two must
// change together. An empty string is passed on as a set but empty value, which is not the same as
// passing no token.
ProcessOptions base_options(const TempDir& home, std::optional<std::string> token = "e2e-token") {
    return runtime_options(home, std::move(token));
}

// Reads standard output directly instead of calling wait_ready, because the ready line has to be
// the very first line printed.
TEST(RuntimeBinary, ReadyLineFirstThenServesWithTheToken) {
    TempDir home;
    RuntimeProcess p(base_options(home));
    auto first = p.next_stdout_line(10s);
    ASSERT_TRUE(first);
    // Checked as text before parsing, since a JSON parser would accept the keys in another order.
    ASSERT_TRUE(first->starts_with(R"({"event":"runtime-ready","port":)")) << *first;
    auto j = nlohmann::json::parse(*first);
    EXPECT_EQ(j["version"], "1.0.0");
    HttpClient client(j["port"].get<uint16_t>());
    auto health = client.request("GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"ok":true,"version":"1.0.0"})");
    EXPECT_EQ(client.request("GET", "/permissions").status, 401);
    auto perms = client.request("GET", "/permissions", {{"Authorization", "Bearer e2e-token"}});
    EXPECT_EQ(perms.status, 200);
    EXPECT_EQ(perms.header("content-type"), "application/json");
    // The data directory was created.
    EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/Library/Application Support/kiv"));
}

// The header carries "Bearer " with nothing after it, which a plain comparison would match against
// an empty configured token. The 401 shows that an empty token grants no access.
TEST(RuntimeBinary, EmptyTokenIsTreatedAsNoToken) {
    TempDir home;
    RuntimeProcess p(base_options(home, std::string()));
    auto port = p.wait_ready();
    ASSERT_TRUE(port);
    HttpClient client(*port);
    EXPECT_EQ(client.request("GET", "/permissions", {{"Authorization", "Bearer "}}).status, 401);
    EXPECT_TRUE(p.wait_stderr("KIV_RUNTIME_TOKEN is not set", 2s)) << p.stderr_text();
}

TEST(RuntimeBinary, UnwritableDataDirectoryEndsStartUpWithStatusOne) {
    TempDir dir;
    std::string home = dir.path() + "/not-a-directory";
    // With a regular file as HOME no directory can be created below it, even by root, whom
    // permission bits would not stop.
    std::ofstream(home) << "plain file";
    ProcessOptions o;
    o.env["HOME"] = home;
    o.env["KIV_RUNTIME_TOKEN"] = "t";
    RuntimeProcess p(o);
    EXPECT_FALSE(p.wait_ready(5s));
    EXPECT_EQ(p.wait_exit(5s), 1);
    EXPECT_TRUE(p.stdout_lines().empty());
    EXPECT_NE(p.stderr_text().find("Error: "), std::string::npos) << p.stderr_text();
}

TEST(RuntimeBinary, WithoutParentWatchClosingStdinChangesNothing) {
    TempDir home;
    RuntimeProcess p(base_options(home));
    auto port = p.wait_ready();
    ASSERT_TRUE(port);
    p.close_stdin();
    // An empty result means the process was still running after 1.5 s. An exit with status 0 would
    // yield a value and fail this check.
    EXPECT_FALSE(p.wait_exit(1500ms));
    HttpClient client(*port);
    EXPECT_EQ(client.request("GET", "/health").status, 200);
    EXPECT_EQ(p.stderr_text().find("parent watch"), std::string::npos);
}

TEST(RuntimeBinary, ParentWatchShutsDownWhenStdinCloses) {
    TempDir home;
    auto o = base_options(home);
    o.env["KIV_PARENT_WATCH"] = "1";
    RuntimeProcess p(o);
    ASSERT_TRUE(p.wait_ready());
    // Input that arrives must not be taken for the end of input: the runtime has to outlive this
    // write and end only at the close below.
    p.write_stdin("data is read and thrown away\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(p.wait_exit(0ms));
    auto start = std::chrono::steady_clock::now();
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(3s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    const auto& err = p.stderr_text();
    EXPECT_NE(err.find("[kiv-runtime] parent watch enabled (stdin EOF / orphan ppid)"), std::string::npos) << err;
    // Either wording passes, so the test does not depend on how the watch notices the closed pipe.
    bool reason = err.find("[kiv-runtime] parent gone (stdin closed); shutting down") != std::string::npos ||
                  err.find("[kiv-runtime] parent gone (stdin EOF); shutting down") != std::string::npos;
    EXPECT_TRUE(reason) << err;
    EXPECT_NE(err.find("[kiv-runtime] graceful shutdown: stopping HTTP server"), std::string::npos) << err;
    // A forced exit also ends with status 0, so only the absence of this message shows that the
    // shutdown finished by itself.
    EXPECT_EQ(err.find("force exit"), std::string::npos) << err;
}

TEST(RuntimeBinary, ClosedStdinDescriptorIsReopenedOnTheNullDevice) {
    // Descriptor 0 closed at exec: reopened on /dev/null, so the watch sees an ordinary end of file.
    TempDir home;
    auto o = base_options(home);
    o.env["KIV_PARENT_WATCH"] = "1";
    // If descriptor 0 stayed free, the next file or socket the process opened would get that
    // number, and the watch would be reading something unrelated.
    o.stdin_mode = ProcessOptions::Stdin::Closed;
    RuntimeProcess p(o);
    EXPECT_EQ(p.wait_exit(4s), 0);
    EXPECT_NE(p.stderr_text().find("parent gone (stdin EOF)"), std::string::npos) << p.stderr_text();
}

TEST(RuntimeBinary, RequestHeldOpenAtShutdownEndsInTheForcedExit) {
    TempDir home;
    auto o = base_options(home);
    o.env["KIV_PARENT_WATCH"] = "1";
    RuntimeProcess p(o);
    auto port = p.wait_ready();
    ASSERT_TRUE(port);
    HttpClient client(*port);
    // A request whose body never finishes arriving keeps its connection busy.
    client.send_head("POST", "/insert",
                     {{"Authorization", "Bearer e2e-token"}, {"Content-Type", "application/json"},
                      {"Content-Length", "100"}});
    // These are 8 of the 100 bytes announced, so the server keeps waiting for the other 92.
    client.send_raw("{\"text\":");
    // Gives the runtime time to take up the request before shutdown begins.
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(6s), 0);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that shutdown waited for the open request before giving up on it,
    // rather than cutting it off at once.
    EXPECT_GE(took, 2800ms);
    EXPECT_NE(p.stderr_text().find("[kiv-runtime] graceful shutdown timed out; force exit"), std::string::npos)
        << p.stderr_text();
}

TEST(RuntimeBinary, OrphanReparentedToASubreaperIsDetected) {
    // This test process becomes the subreaper: the runtime, left behind by a shell that exits, is
    // re-parented to it rather than to process 1.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir home;
    auto o = base_options(home);
    o.env["KIV_PARENT_WATCH"] = "1";
    // The shell leaves once the runtime has surely recorded it as its parent (a sanitizer build starts
    // slowly).
    o.orphan_after = 2500ms;
    RuntimeProcess parent(o);
    ASSERT_TRUE(parent.wait_ready());
    EXPECT_EQ(parent.wait_exit(6s), 0);  // the parent is gone; the runtime runs on
    // The runtime still holds the stderr it inherited, so its output can be read here after the
    // shell has gone.
    bool orphaned = parent.wait_stderr("orphaned (ppid=", 20s);
    EXPECT_TRUE(orphaned) << parent.stderr_text();
    EXPECT_NE(parent.stderr_text().find("orphaned (ppid=" + std::to_string(::getpid()) + ")"), std::string::npos);
    // Reap the runtime, now our child.
    for (int i = 0; i < 100; ++i) {
        int st;
        pid_t r = ::waitpid(-1, &st, WNOHANG);
        // With WNOHANG, waitpid returns 0 while the runtime is still running. The loop polls every
        // 50 ms, up to 100 times, for about 5 s.
        if (r > 0) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The desktop shell's view: Node's built-in fetch against the runtime it started.
TEST(RuntimeBinary, NodeFetchAsTheDesktopShellWould) {
    // Standard error is merged into the pipe so that a failing script's messages appear in the
    // assertion output.
    std::string cmd = std::string("node ") + KIV_SOURCE_DIR + "/runtime/tests/e2e/shell_fetch.mjs " + KIV_RUNTIME_BINARY +
                      " 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    // The output is read to its end first, because closing the pipe early could kill the script on
    // its next write.
    int status = ::pclose(f);
    // The shell reports 127 when it cannot find node, so a machine without it fails here.
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // Asks for the success line too, so a script that ends early with status 0 does not pass.
    EXPECT_NE(out.find("shell-fetch ok"), std::string::npos) << out;
}

}  // namespace
}  // namespace kiv::test
