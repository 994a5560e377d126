#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "parent_watch.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(ParentWatch, EnabledUnlessEmptyOrZero) {
    struct Case {
        const char* value;  // nullptr: unset
        bool enabled;
    };
    const Case cases[] = {{nullptr, false}, {"", false},  {"   ", false},    {"0", false}, {" 0 ", false},
                          {"1", true},      {"00", true}, {"false", true}, {"yes", true}, {"\xff", false}};
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("KIV_PARENT_WATCH", c.value, 1);
        else
            ::unsetenv("KIV_PARENT_WATCH");
        EXPECT_EQ(parent_watch::parent_watch_enabled(), c.enabled) << (c.value ? c.value : "<unset>");
    }
    ::unsetenv("KIV_PARENT_WATCH");
}

struct Watched {
    std::shared_ptr<parent_watch::Shutdown> shutdown = std::make_shared<parent_watch::Shutdown>();
    // Shared with the forced-exit callback: its deadline thread may fire after the test has returned.
    std::shared_ptr<std::atomic<int>> forced_count = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& forced = *forced_count;
    Watched() {
        shutdown->force_exit = [count = forced_count] { ++*count; };
    }
};

TEST(ParentWatch, ClosedPipeTriggersOnceAndDataIsDiscarded) {
    Watched w;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread loop(parent_watch::watch_loop, w.shutdown, fds[0], static_cast<int>(::getppid()));
    ASSERT_EQ(::write(fds[1], "ping\n", 5), 5);  // read and thrown away
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(w.shutdown->flag.load());
    ::close(fds[1]);
    loop.join();
    EXPECT_TRUE(w.shutdown->flag.load());
    // A second trigger does nothing: no second deadline.
    parent_watch::trigger_shutdown(*w.shutdown, "stdin EOF");
    std::this_thread::sleep_for(3200ms);
    EXPECT_EQ(w.forced.load(), 1);
    ::close(fds[0]);
}

TEST(ParentWatch, EndOfFileFromTheStartTriggersAtOnce) {
    Watched w;
    int devnull = ::open("/dev/null", O_RDONLY);
    auto start = std::chrono::steady_clock::now();
    parent_watch::watch_loop(w.shutdown, devnull, static_cast<int>(::getppid()));
    EXPECT_TRUE(w.shutdown->flag.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ::close(devnull);
}

TEST(ParentWatch, AParentIdOtherThanTheOneSeenAtStartCountsAsOrphaned) {
    Watched w;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Data makes the loop run its orphan check at once; the "initial" parent is not ours.
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    parent_watch::watch_loop(w.shutdown, fds[0], static_cast<int>(::getppid()) + 100000);
    EXPECT_TRUE(w.shutdown->flag.load());
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ParentWatch, TheWatchComparesWithTheParentIdGivenAtProcessStart) {
    // `main` reads the parent id before any start-up work; the watch uses that id, so a parent that died
    // before the watch thread started (the process now belongs to a subreaper) is still noticed.
    ::setenv("KIV_PARENT_WATCH", "1", 1);
    struct Case {
        int initial_ppid;
        bool triggers;
    };
    for (const Case c : {Case{static_cast<int>(::getppid()) + 100000, true}, Case{static_cast<int>(::getppid()), false}}) {
        SCOPED_TRACE(c.initial_ppid);
        Watched w;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], "x", 1), 1);  // the loop reads it and runs the orphan check at once
        parent_watch::spawn_if_enabled(w.shutdown, c.initial_ppid, fds[0]);
        for (int i = 0; i < 100 && !w.shutdown->flag.load(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(w.shutdown->flag.load(), c.triggers);
        ::close(fds[1]);  // ends a watch still running ("stdin closed") before its descriptor goes
        for (int i = 0; i < 100 && !w.shutdown->flag.load(); ++i) std::this_thread::sleep_for(10ms);
        ::close(fds[0]);
    }
    ::unsetenv("KIV_PARENT_WATCH");
}

TEST(ParentWatch, ShutdownSignalCompletesAfterTheTrigger) {
    Watched w;
    auto runtime = rt::Runtime::build(2);
    ASSERT_TRUE(runtime);
    std::thread trigger([&] {
        std::this_thread::sleep_for(50ms);
        parent_watch::trigger_shutdown(*w.shutdown, "stdin EOF");
    });
    (*runtime)->block_on(parent_watch::shutdown_signal(w.shutdown, true));
    EXPECT_TRUE(w.shutdown->flag.load());
    trigger.join();
}

}  // namespace
}  // namespace kiv
