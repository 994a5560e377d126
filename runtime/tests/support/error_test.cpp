/*
 * Checks the error chain, the debug-style text helpers and the poisoning mutex, all synchronously
 * on one thread. Errors gain context from the inside out, and the tests compare how the same chain
 * renders in short, full and debug form.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "support/display.hpp"
#include "support/error.hpp"
#include "support/mutex.hpp"

using namespace std::chrono_literals;

namespace kiv {

TEST(Error, RendersOutermostFullChainAndDebug) {
    Error e = Error("disk full").context("writing archive").context("stopping session");
    EXPECT_EQ(fmt::format("{}", e), "stopping session");
    EXPECT_EQ(fmt::format("{:#}", e), "stopping session: writing archive: disk full");
    // Causes are numbered from 0 when there are several; a single cause, as in the next check,
    // gets no number.
    EXPECT_EQ(e.debug(), "stopping session\n\nCaused by:\n    0: writing archive\n    1: disk full");
    EXPECT_EQ(Error("a").context("b").debug(), "b\n\nCaused by:\n    a");
    EXPECT_EQ(Error("only").debug(), "only");
}

Result<int> parse_positive(int v) {
    if (v <= 0) return failf("not positive: {}", v);
    return v;
}

Result<int> doubled(int v) {
    // Returns early with the error, so -1 never reaches the multiplication, while 4 is unwrapped
    // into x and gives 8.
    KIV_TRY(int x, parse_positive(v));
    return x * 2;
}

TEST(Error, TryPropagatesErrorsAndUnwrapsValues) {
    EXPECT_EQ(*doubled(4), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not positive: -1");
}

TEST(Display, DurationsInDebugNotation) {
    struct Case { std::chrono::nanoseconds d; const char* text; };
    // The unit is the largest that keeps the number at 1 or more: 1200ms becomes 1.2s, but 850us
    // stays in microseconds.
    for (auto c : {Case{412500us, "412.5ms"}, Case{3s, "3s"}, Case{850us, "850µs"}, Case{1200ms, "1.2s"},
                   Case{0ns, "0ns"}, Case{1500ns, "1.5µs"}, Case{250ms, "250ms"}}) {
        EXPECT_EQ(fmt_duration(c.d), c.text);
    }
}

TEST(Display, DebugNotationOfTextsAndOptionals) {
    EXPECT_EQ(debug_opt(std::string("x")), "Some(\"x\")");
    EXPECT_EQ(debug_opt(std::nullopt), "None");
    EXPECT_EQ(debug_str("a\"b\n\\"), "\"a\\\"b\\n\\\\\"");
    EXPECT_EQ(debug_opt_num(std::optional<int>(3)), "Some(3)");
}

TEST(Mutex, GuardUnwoundByExceptionPoisonsTheLock) {
    Mutex<int> m(1);
    EXPECT_FALSE(m.lock().poisoned());
    try {
        auto g = m.lock();
        *g = 2;
        // Unwinding destroys the guard while the exception is in flight, which is what marks the
        // lock as poisoned.
        throw std::runtime_error("boom");
    } catch (const std::exception&) {
    }
    auto g = m.lock();
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(*g, 2);  // the data stays usable
}

TEST(Mutex, TryLockFailsWhileHeld) {
    Mutex<int> m;
    auto g = m.lock();
    EXPECT_FALSE(m.try_lock().has_value());
    g.unlock();
    EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace kiv
