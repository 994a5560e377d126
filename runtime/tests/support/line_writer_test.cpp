#include "support/line_writer.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>



namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe whose read end the test drains when it chooses.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    // Everything written until the writer has been quiet for `quiet`.
    std::string drain(std::chrono::milliseconds quiet = 300ms) {
        ::fcntl(r, F_SETFL, O_NONBLOCK);
        std::string out;
        auto last = Clock::now();
        char buf[65536];
        while (Clock::now() - last < quiet) {
            ssize_t n = ::read(r, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                last = Clock::now();
            } else {
                std::this_thread::sleep_for(2ms);
            }
        }
        return out;
    }
};

// A writer's options on `fd`; each test sets what else it needs.
LineWriter::Options writer_options(int fd, std::string thread_name) {
    LineWriter::Options o;
    o.fd = fd;
    o.thread_name = std::move(thread_name);
    return o;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

TEST(LineWriter, AReaderThatStopsReadingNeverBlocksTheWritersAndDropsAreCountedInPlace) {
    Pipe pipe;
    auto options = writer_options(pipe.w, "test-writer");
    options.max_bytes = 64 * 1024;
    options.max_lines = 1000;
    options.drop_line = [](std::size_t n) { return "dropped " + std::to_string(n); };
    auto& w = LineWriter::create(std::move(options));
    // Far more than the pipe and the queue hold together, with nobody reading.
    const std::string pad(100, 'x');
    auto t0 = Clock::now();
    int accepted = 0;
    for (int i = 0; i < 5000; ++i) accepted += w.write(std::to_string(i) + " " + pad, 20ms) ? 1 : 0;
    EXPECT_LT(Clock::now() - t0, 1s);  // at most one short wait, then no more
    EXPECT_LT(accepted, 5000);

    auto lines = split_lines(pipe.drain());
    // Lines in order, then one count of what went missing, then nothing else.
    ASSERT_GE(lines.size(), 2u);
    int expected = 0;
    std::size_t i = 0;
    for (; i < lines.size() && !lines[i].starts_with("dropped "); ++i) {
        EXPECT_EQ(lines[i], std::to_string(expected) + " " + pad);
        ++expected;
    }
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i], "dropped " + std::to_string(5000 - accepted));
    EXPECT_EQ(expected, accepted);
    EXPECT_EQ(i + 1, lines.size());

    // Writing resumes once the reader has caught up.
    EXPECT_TRUE(w.write("after", 1s));
    EXPECT_TRUE(w.flush(1s));
    EXPECT_EQ(pipe.drain(), "after\n");
}

TEST(LineWriter, AClosedReaderEndsWritingOnce) {
    std::signal(SIGPIPE, SIG_IGN);  // as the runtime's entry does: a write to a closed pipe fails instead
    Pipe pipe;
    std::atomic<int> closed{0};
    auto options = writer_options(pipe.w, "test-closed");
    options.on_closed = [&] { ++closed; };
    auto& w = LineWriter::create(std::move(options));
    ::close(pipe.r);
    pipe.r = -1;
    w.write("one");
    EXPECT_TRUE(w.flush(1s));
    EXPECT_FALSE(w.write("two"));
    EXPECT_TRUE(w.flush(1s));
    EXPECT_EQ(closed.load(), 1);
}

TEST(LineWriter, FlushWaitsUntilTheCloseHasBeenReported) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    std::atomic<bool> reporting{false};
    std::atomic<bool> release{false};
    auto options = writer_options(pipe.w, "test-reporting");
    options.on_closed = [&] {
        reporting = true;
        while (!release) std::this_thread::sleep_for(1ms);
    };
    auto& w = LineWriter::create(std::move(options));
    ::close(pipe.r);
    pipe.r = -1;
    w.write("one");  // the only line: it fails, and the close is being reported
    while (!reporting) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(w.flush(100ms));
    release = true;
    EXPECT_TRUE(w.flush(1s));
}

TEST(LineWriter, WaitingWriterReturnsWithItsLineWritten) {
    Pipe pipe;
    auto& w = LineWriter::create(writer_options(pipe.w, "test-wait"));
    ASSERT_TRUE(w.write("now", 1s));
    char buf[16] = {};
    ::fcntl(pipe.r, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(::read(pipe.r, buf, sizeof buf), 4);  // already there, without flushing
    EXPECT_STREQ(buf, "now\n");
}

// Whether a thread of this process carries the OS name `name`.
bool thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string got;
        if (std::getline(comm, got) && got == name) return true;
    }
    return false;
}

TEST(LineWriter, TheCallerWritesWhatTheDescriptorTakesAtOnceAndTheThreadComesWithTheFirstLineThatWaits) {
    Pipe pipe;
    ASSERT_GT(::fcntl(pipe.w, F_SETPIPE_SZ, 4096), 0);  // one page: a few lines fill it
    auto& w = LineWriter::create(writer_options(pipe.w, "test-lazy"));
    ASSERT_TRUE(w.write("first"));
    char buf[16] = {};
    ::fcntl(pipe.r, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(::read(pipe.r, buf, sizeof buf), 6);  // written before write returned
    EXPECT_STREQ(buf, "first\n");
    EXPECT_FALSE(thread_named("test-lazy"));

    // Nobody reads: once the pipe is full the lines queue, and the writer's thread is made for them.
    const std::string pad(1000, 'p');
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(w.write(std::to_string(i) + pad));
    auto until = Clock::now() + 2s;
    while (!thread_named("test-lazy") && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(thread_named("test-lazy"));
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += std::to_string(i) + pad + "\n";
    EXPECT_EQ(pipe.drain(), expected);
}

TEST(LineWriter, FlushingEveryWriterAlsoWaitsForOneMadeWhileFlushing) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe first;   // its reader stops reading, then leaves
    Pipe second;  // the writer made to report that, which nobody reads until the end
    const std::string report(256 * 1024, 'r');
    std::atomic<bool> made{false};
    auto options = writer_options(first.w, "test-first");
    options.on_closed = [&] {
        auto& w = LineWriter::create(writer_options(second.w, "test-second"));
        w.write(report);
        made = true;
    };
    auto& w = LineWriter::create(std::move(options));
    w.write(std::string(256 * 1024, 'x'));  // more than the pipe holds: the writer blocks
    std::thread leave([&] {
        std::this_thread::sleep_for(200ms);
        ::close(first.r);
        first.r = -1;
    });
    // The second writer does not exist when the flush starts; its line is stuck in a full pipe.
    EXPECT_FALSE(flush_line_writers(1500ms));
    leave.join();
    EXPECT_TRUE(made.load());
    std::string got;
    std::thread reader([&] { got = second.drain(); });
    EXPECT_TRUE(flush_line_writers(5s));
    reader.join();
    EXPECT_EQ(got, report + "\n");
}

TEST(EscapeControlChars, OutsideTextCannotStartALine) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain text, ünïcödé", "plain text, ünïcödé"},
        {"a\nb", "a\\nb"},
        {"a\r\n[kiv-runtime] x", "a\\r\\n[kiv-runtime] x"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0byte", 8), "nul\\u0000byte"},
        {"\x1b[31mred", "\\u001b[31mred"},
        {"del\x7f", "del\\u007f"},
        {"c1 \xc2\x9b" "31m", "c1 \\u009b31m"},
        {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u2028 ps \\u2029"},
        {"\xc2\xa0 nbsp stays", "\xc2\xa0 nbsp stays"},
        {"back\\slash stays", "back\\slash stays"},
        {"bad \xff utf8 \xc2", "bad \xff utf8 \xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kiv
