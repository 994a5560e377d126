// The child-process runner: argument vectors without a shell, output collection, the time-out with kill
// and reap, SIGPIPE back at its default in the child, and no inherited descriptors.
#include <chrono>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kiv::process {
namespace {

using namespace std::chrono_literals;

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    auto r = run({{"printf", "%s|%s", "a b; echo no", "$HOME *"}}, 5s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stdout_text, "a b; echo no|$HOME *");
}

TEST(Process, ExitStatusAndSignal) {
    auto r = run({{"sh", "-c", "exit 3"}}, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 3);
    EXPECT_FALSE(r->status.success());
    auto k = run({{"sh", "-c", "kill -TERM $$"}}, 5s);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->status.signal, SIGTERM);
}

TEST(Process, MissingProgramFailsToStart) {
    auto r = run({{"kiv-no-such-program-here"}}, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunFailure::SpawnFailed);
}

TEST(Process, TimeOutKillsAndReaps) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run({{"sleep", "30"}}, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunFailure::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
}

TEST(Process, OutputKeptOpenByAGrandchildIsGivenUpAtTheDeadline) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run({{"sh", "-c", "sleep 5 & echo started"}}, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunFailure::ReadFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Process, LargeOutputDoesNotBlockTheChild) {
    auto r = run({{"head", "-c", "300000", "/dev/zero"}}, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text.size(), 300000u);
}

TEST(Process, ChildGetsDefaultSigpipeAndNoInheritedDescriptors) {
    // The test process ignores SIGPIPE like the runtime does.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int leaked = ::dup2(opened, 57);  // not close-on-exec
    ::close(opened);
    ASSERT_EQ(leaked, 57);
    auto r = run({{"sh", "-c", "grep SigIgn /proc/self/status; ls /proc/self/fd"}}, 5s);
    ::close(leaked);
    std::signal(SIGPIPE, old);
    ASSERT_TRUE(r);
    // SigIgn is a hexadecimal mask; SIGPIPE (13) is bit 12.
    const auto line = r->stdout_text.substr(0, r->stdout_text.find('\n'));
    const auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
    // Only 0, 1, 2 and the descriptor ls opens for the listing itself.
    const auto listing = r->stdout_text.substr(r->stdout_text.find('\n') + 1);
    EXPECT_EQ(listing.find(std::to_string(leaked) + "\n"), std::string::npos) << listing;
}

TEST(Process, DroppingARunningChildKillsAndReapsIt) {
    pid_t pid;
    {
        auto child = spawn({{"sleep", "30"}});
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace kiv::process
