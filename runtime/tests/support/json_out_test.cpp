/*
 * Pins the exact bytes of the JSON text the runtime emits: event lines with sorted keys, replies
 * in insertion order, floats at single precision. The first tests compare returned strings; the
 * later ones go through write_event_line, which hands a line to the installed sink or, after
 * set_event_line_sink(nullptr), to file descriptor 1. The sink outlives a single test, so those
 * that need the real descriptor clear it first. Descriptor output is queued, so flush_output_lines
 * must run before the descriptor is restored or the process exits.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/json_out.hpp"
#include "support/line_writer.hpp"

namespace kiv {
namespace {

using nlohmann::json;

TEST(JsonOut, EventLinesAreCompactWithKeysInByteOrder) {
    json recorded;
    // Keys are assigned out of order on purpose; a writer that kept insertion order would fail
    // here.
    recorded["phase"] = "pressed";
    recorded["key"] = "RightOption";
    recorded["event"] = "hotkey-recorded";

    json released;
    released["released_at"] = std::int64_t{1700000000123};
    released["id"] = "dictate";
    released["event"] = "hotkey-released";
    released["duration_ms"] = std::uint64_t{412};

    json typed;
    typed["text"] = "line one\nsaid \"hi\"\t\\";
    typed["kind"] = "text";
    typed["event"] = "keyboard-observed";

    json mixed;
    mixed["event"] = "x";
    mixed["Zeta"] = true;  // upper case sorts before lower case in byte order
    // UINT64_MAX has more digits than a double can carry, so the exact 18446744073709551615 below
    // shows that integers do not pass through floating point.
    mixed["big"] = std::numeric_limits<std::uint64_t>::max();
    mixed["neg"] = std::numeric_limits<std::int64_t>::min();
    // JSON has no spelling for NaN or infinity, so these two must come out as null and still leave
    // a parsable line.
    mixed["nan"] = std::numeric_limits<double>::quiet_NaN();
    mixed["inf"] = -std::numeric_limits<double>::infinity();
    mixed["half"] = 0.5;
    mixed["none"] = nullptr;
    mixed["list"] = json::array({1, "a", json::object()});

    struct Case {
        json value;
        const char* line;
    };
    // The last two rows hold malformed UTF-8: the stray 0xff and the cut-off lead byte 0xc3 each
    // become U+FFFD (ef bf bd), in keys as well as values. A default dump() would throw on them.
    // Literals such as "a\x01" "b" are split because a hex escape would otherwise swallow the
    // following b.
    const Case cases[] = {
        {recorded, R"({"event":"hotkey-recorded","key":"RightOption","phase":"pressed"})"},
        {released, R"({"duration_ms":412,"event":"hotkey-released","id":"dictate","released_at":1700000000123})"},
        {typed, R"({"event":"keyboard-observed","kind":"text","text":"line one\nsaid \"hi\"\t\\"})"},
        {mixed, R"({"Zeta":true,"big":18446744073709551615,"event":"x","half":0.5,"inf":null,"list":[1,"a",{}],)"
                R"("nan":null,"neg":-9223372036854775808,"none":null})"},
        {json{{"text", "né 日本 😀"}, {"ctl", std::string("a\x01" "b")}},
         "{\"ctl\":\"a\\u0001b\",\"text\":\"né 日本 😀\"}"},
        {json{{"text", std::string("a\xff" "b\xc3")}}, "{\"text\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"}"},
        {json{{"\xfe", 1}}, "{\"\xef\xbf\xbd\":1}"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_line_text(c.value), c.line);
}

TEST(JsonOut, F32NumbersPrintInTheirShortestForm) {
    struct Case {
        float v;
        const char* text;
    };
    // Whole values keep ".0" so they still read as floats, even at 16777216 (2^24), and negative
    // zero keeps its sign. 3.4028235e38f and 1e-45f are the largest finite and the smallest
    // subnormal float.
    const Case cases[] = {
        {0.4f, "0.4"},
        {0.1f, "0.1"},
        {-0.75f, "-0.75"},
        {1.0f, "1.0"},
        {16777216.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"},
        {-0.0f, "-0.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_f32(c.v).dump(), c.text) << c.text;
    // The naive widening is what the helper exists to avoid.
    EXPECT_EQ(json(static_cast<double>(0.4f)).dump(), "0.4000000059604645");
    // The short form has to survive being stored in a larger object and dumped again as part of an
    // event.
    EXPECT_EQ(event_line_text(json{{"event", "level"}, {"rms", json_f32(0.4f)}}), R"({"event":"level","rms":0.4})");
}

TEST(JsonOut, RepliesKeepDeclaredOrder) {
    nlohmann::ordered_json reply;
    reply["ok"] = true;
    reply["error"] = "bad";
    reply["message"] = std::string("x\xff");
    // The nested object is ordered too: z stays before a, where a plain json value would sort
    // them.
    reply["details"] = nlohmann::ordered_json{{"z", 1}, {"a", 2}};
    EXPECT_EQ(reply_text(reply), "{\"ok\":true,\"error\":\"bad\",\"message\":\"x\xef\xbf\xbd\",\"details\":{\"z\":1,\"a\":2}}");
}

TEST(JsonOut, SinkReceivesWholeLinesUntilRemoved) {
    std::vector<std::string> lines;
    // The sink holds a reference to lines, so it has to be removed before this test returns. The
    // view is copied into a string because it is kept beyond the call.
    set_event_line_sink([&](std::string_view line) { lines.emplace_back(line); });
    write_event_line({{"id", "a"}, {"event", "hotkey-pressed"}});
    write_event_line({{"event", "keyboard-observed"}, {"kind", "left"}});
    set_event_line_sink(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"hotkey-pressed","id":"a"})",
                                               R"({"event":"keyboard-observed","kind":"left"})"}));
}

// Replaces fd 1 with a pipe for the duration of `body`, collecting everything written to it.
std::string capture_stdout(const std::function<void()>& body) {
    int fds[2];
    // This text has no newline, so a failed pipe shows up in the caller as an unterminated last
    // line.
    if (::pipe(fds) != 0) return "pipe failed";
    // The smallest pipe buffer (one page): a longer line needs several writes' worth of room, which is
    // when writes of unsynchronised writers would interleave.
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    const int saved = ::dup(STDOUT_FILENO);
    std::string captured;
    // Reading has to go on while body runs, or a full pipe would stall the writer. Only this
    // thread touches captured until the join.
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            // read returns 0 only once no write end is open, which is why the original fds[1] is
            // closed right after dup2 and descriptor 1 remains the sole one.
            if (n <= 0) break;
            captured.append(buf, static_cast<std::size_t>(n));
        }
    });
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    body();
    ::dup2(saved, STDOUT_FILENO);  // drops the last write end, so the reader sees the end
    ::close(saved);
    reader.join();
    ::close(fds[0]);
    return captured;
}

TEST(JsonOut, ConcurrentWritersProduceOnlyWholeLines) {
    set_event_line_sink(nullptr);
    // Lines longer than the pipe's buffer, so unguarded writers would split them; all of them together fit
    // the writer's queue, so none is dropped however slowly the pipe drains.
    constexpr int kLines = 40;
    const std::string texts[2] = {std::string(6000, 'a'), std::string(5000, 'b')};
    std::string out = capture_stdout([&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < 2; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    write_event_line({{"event", "t"}, {"thread", t}, {"n", i}, {"text", texts[t]}});
            });
        }
        for (auto& w : writers) w.join();
        flush_output_lines(std::chrono::seconds(5));  // lines are written by a background writer
    });

    // next[t] is the sequence number expected from thread t. The two threads may alternate freely,
    // but within one thread a lost, repeated or reordered line breaks the count.
    int next[2] = {0, 0};
    std::size_t start = 0;
    int lines = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        // With exceptions off, a torn line parses to a discarded value, which is not an object, so
        // the assertion below reports it with its line number.
        json line = json::parse(out.substr(start, end - start), nullptr, /*allow_exceptions=*/false);
        ASSERT_TRUE(line.is_object()) << "line " << lines << " is not a whole object";
        const int t = line.at("thread").get<int>();
        ASSERT_TRUE(t == 0 || t == 1);
        EXPECT_EQ(line.at("n").get<int>(), next[t]++);
        EXPECT_EQ(line.at("text").get<std::string>(), texts[t]);
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 2 * kLines);
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

TEST(JsonOutDeathTest, ClosedStdoutDropsLinesAndLogsOnce) {
    // The threadsafe style runs the test binary afresh for the child; a plain fork would not carry
    // over a writer thread that earlier tests had started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so three lost lines must yield exactly one message on
    // stderr. Exit code 2 tells a failed pipe from the expected 0.
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_IGN);  // as the runtime's entry does
            set_event_line_sink(nullptr);
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(2);
            ::close(fds[0]);
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[1]);
            for (int i = 0; i < 3; ++i) write_event_line({{"event", "dropped"}, {"n", i}});
            flush_output_lines(std::chrono::seconds(2));  // lines are written by a background writer
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "^\\[kiv-runtime\\] stdout closed; dropping event lines\n$");
}

}  // namespace
}  // namespace kiv
