// The caret context: slicing around the selection over UTF-16, the reader thread with begin/take and
// its outcomes, and the platform read over simulated element trees.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "caret_context/macos.hpp"
#include "caret_context/reader.hpp"
#include "platform/sim/world.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::caret_context {
namespace {

using namespace std::chrono_literals;
using platform::sim::world;
using json = nlohmann::json;

TEST(SliceAround, Table) {
    const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::int64_t start, end;
        std::size_t limit;
        std::string before, after;
    };
    const Case cases[] = {
        {"caret in the middle", "hello world", 5, 5, 1000, "hello", " world"},
        {"selection is in neither", "abcdefgh", 2, 5, 1000, "ab", "fgh"},
        {"limit on both sides", "abcdefgh", 4, 4, 2, "cd", "ef"},
        {"start beyond the end", "abc", 10, 12, 1000, "abc", ""},
        {"end before start counts from start", "abcdef", 3, 1, 1000, "abc", "def"},
        {"whole pair kept", "a" + pair + "b", 3, 3, 1000, "a" + pair, "b"},
        {"before cut inside a pair", pair + "xy", 3, 3, 2, fffd + "x", "y"},
        {"after cut inside a pair", "x" + pair, 1, 1, 1, "x", fffd},
        {"caret between the halves", pair, 1, 1, 1000, fffd, fffd},
    };
    for (const auto& c : cases) {
        const auto got = slice_around(c.text, c.start, c.end, c.limit);
        EXPECT_EQ(got.before, c.before) << c.name;
        EXPECT_EQ(got.after, c.after) << c.name;
    }
}

TEST(CaretContextJson, AfterComesFirst) {
    EXPECT_EQ((CaretContext{"b", "a"}).to_json().dump(), R"({"after":"a","before":"b"})");
}

// A read function the test releases by hand.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int reads = 0;
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

class CaretReaderTest : public ::testing::Test {
protected:
    void SetUp() override { runtime_ = std::move(*rt::Runtime::build(2)); }
    std::pair<std::optional<CaretContext>, std::string> take(CaretReader& r, std::string sid) {
        testing::internal::CaptureStderr();
        auto got = runtime_->block_on(r.take(std::move(sid)));
        return {got, kiv::test::captured_stderr()};
    }
    std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(CaretReaderTest, ReadNoneSkippedTimeoutAndNothingPending) {
    auto gate = std::make_shared<Gate>();
    auto reader = CaretReader::spawn(
        [gate](std::size_t limit) -> std::optional<CaretContext> {
            std::unique_lock lk(gate->mu);
            gate->cv.wait(lk, [&] { return gate->open; });
            gate->open = false;
            if (++gate->reads == 1) return CaretContext{"héllo", std::to_string(limit)};
            return std::nullopt;
        },
        250ms);

    // Nothing pending: no context and no log line.
    auto [none_pending, quiet] = take(reader, "never-begun");
    EXPECT_FALSE(none_pending);
    EXPECT_EQ(quiet, "");

    reader.begin("s1");
    std::this_thread::sleep_for(30ms);  // the reader thread is now busy with s1
    reader.begin("s2");                 // skipped: the reader is busy
    auto [skipped, skip_log] = take(reader, "s2");
    EXPECT_FALSE(skipped);
    EXPECT_TRUE(skip_log.starts_with("[kiv-runtime] caret context: skipped before=0 after=0 since_start=")) << skip_log;
    EXPECT_TRUE(skip_log.ends_with("waited=0ms\n")) << skip_log;

    gate->release();
    auto [read, read_log] = take(reader, "s1");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (CaretContext{"héllo", "1000"}));
    EXPECT_TRUE(read_log.starts_with("[kiv-runtime] caret context: read before=5 after=4 since_start=")) << read_log;

    // A read that outlives the budget: "timeout" after what is left of 250 ms.
    reader.begin("s3");
    const auto start = std::chrono::steady_clock::now();
    auto [late, late_log] = take(reader, "s3");
    EXPECT_FALSE(late);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(late_log.starts_with("[kiv-runtime] caret context: timeout before=0 after=0")) << late_log;
    gate->release();  // s3's read ends now; its result is dropped

    std::this_thread::sleep_for(30ms);
    reader.begin("s4");
    std::this_thread::sleep_for(30ms);
    gate->release();
    auto [empty, none_log] = take(reader, "s4");
    EXPECT_FALSE(empty);
    EXPECT_TRUE(none_log.starts_with("[kiv-runtime] caret context: none before=0 after=0")) << none_log;

    // Taken already: nothing, silently.
    auto [again, again_log] = take(reader, "s4");
    EXPECT_FALSE(again);
    EXPECT_EQ(again_log, "");
}

TEST_F(CaretReaderTest, TakeAfterTheBudgetStillGetsAFinishedResult) {
    auto reader = CaretReader::spawn([](std::size_t) { return std::optional<CaretContext>(CaretContext{"a", "b"}); },
                                     50ms);
    reader.begin("s");
    std::this_thread::sleep_for(120ms);
    auto [got, log] = take(reader, "s");
    ASSERT_TRUE(got);
    EXPECT_TRUE(log.starts_with("[kiv-runtime] caret context: read before=1 after=1")) << log;
    EXPECT_TRUE(log.ends_with("waited=0ms\n")) << log;
}

class CaretReadTest : public ::testing::Test {
protected:
    void SetUp() override { world().reset(); }
    void TearDown() override { world().reset(); }
    void editor(json node, int pid = 4242) {
        node["focused"] = true;
        node["identifier"] = "edit";
        ASSERT_TRUE(world().accessibility().set_tree(pid, json::array({{{"role", "AXWindow"}, {"children", {node}}}})));
    }
};

TEST_F(CaretReadTest, CaretAtTheStartOfALongText) {
    editor({{"role", "AXTextArea"}, {"text", std::string(5000, 'x')}, {"selection", {0, 0}}});
    auto c = macos::read(1000);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->before, "");
    EXPECT_EQ(c->after, std::string(1000, 'x'));
}

TEST_F(CaretReadTest, SelectionInTheMiddleIsInNeither) {
    std::string text = std::string(2000, 'a') + std::string(10, 'S') + std::string(2000, 'b');
    editor({{"role", "AXTextArea"}, {"text", text}, {"selection", {2000, 10}}});
    auto c = macos::read(1000);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->before, std::string(1000, 'a'));
    EXPECT_EQ(c->after, std::string(1000, 'b'));
}

TEST_F(CaretReadTest, RangeReadsRefusedFallsBackToTheValue) {
    editor({{"role", "AXTextArea"},
            {"text", "one two"},
            {"selection", {3, 1}},
            {"errors", {{"AXStringForRange", -25205}, {"AXAttributedStringForRange", -25205}}}});
    auto c = macos::read(1000);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (CaretContext{"one", "two"}));
}

TEST_F(CaretReadTest, AttributedStringIsUsedWhenThePlainRangeReadFails) {
    editor({{"role", "AXTextArea"}, {"text", "ab\xF0\x9F\x98\x80"}, {"selection", {2, 0}}, {"errors", {{"AXStringForRange", -25205}}}});
    auto c = macos::read(1000);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (CaretContext{"ab", "\xF0\x9F\x98\x80"}));
}

TEST_F(CaretReadTest, NothingReadable) {
    struct Case {
        const char* name;
        json node;
    };
    const Case cases[] = {
        {"password field", {{"role", "AXTextField"}, {"subrole", "AXSecureTextField"}, {"text", "secret"}}},
        {"secure role", {{"role", "AXSecureTextField"}, {"text", "secret"}}},
        {"no selection range", {{"role", "AXGroup"}}},
        {"empty text", {{"role", "AXTextArea"}, {"text", ""}}},
    };
    for (const auto& c : cases) {
        editor(c.node);
        EXPECT_FALSE(macos::read(1000)) << c.name;
    }
    // Nothing focused.
    world().accessibility().set_focused_application(std::nullopt, false);
    EXPECT_FALSE(macos::read(1000));
}

TEST_F(CaretReadTest, ApplicationThatNeedsManualAccessibilityIsAskedOnce) {
    // The set of asked pids lives for the process: this pid is new to it only once per test run, so the
    // test uses a pid no other test reads.
    constexpr int kFresh = 5151;
    world().accessibility().set_focused_application(kFresh, false);
    ASSERT_TRUE(world().accessibility().set_tree(kFresh, json::parse(R"([{"role":"AXWindow","children":[
        {"role":"AXTextArea","identifier":"e","text":"shown on request","selection":[5,0],"focused":true}]}])")));
    ASSERT_TRUE(world().accessibility().configure_app(kFresh, {{"requiresManualAccessibility", true}}));
    auto first = macos::read(1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (CaretContext{"shown", " on request"}));
    EXPECT_TRUE(macos::read(1000));
    EXPECT_EQ(world().accessibility().manual_accessibility_requests(kFresh), 1);
}

TEST_F(CaretReadTest, HangingApplicationEndsWithinTheReadTimeOut) {
    editor({{"role", "AXTextArea"}, {"text", "abc"}});
    ASSERT_TRUE(world().accessibility().configure_app(4242, {{"hang", true}}));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(macos::read(1000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
}

}  // namespace
}  // namespace kiv::caret_context
