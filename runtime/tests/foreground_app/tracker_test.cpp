// The foreground-application tracker on the simulated workspace: identifiers, the live lookup, the
// observer installed on the main thread, the retry-then-poll fallback and the host identifier.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foreground_app/macos.hpp"
#include "harness/main_loop.hpp"
#include "platform/sim/world.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::foreground_app::macos {
namespace {

using namespace std::chrono_literals;
using platform::sim::world;

class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override { world().reset(); }
    void TearDown() override { world().reset(); }

    // Accessibility names no focused application, so only the workspace can answer.
    static void no_accessibility_answer() { world().accessibility().set_focused_application(std::nullopt, false); }
};

TEST_F(TrackerTest, IdentifiersAndNames) {
    auto bare = world().apps().add_app({7001, std::nullopt, std::nullopt, std::nullopt, false});
    auto empty = world().apps().add_app({7002, std::string(""), std::string(""), std::nullopt, false});
    ASSERT_TRUE(bare && empty);
    EXPECT_EQ(running_app(7001), (RunningApp{"pid-7001", "Unknown App", 7001}));
    EXPECT_EQ(running_app(7002), (RunningApp{"pid-7002", "", 7002}));  // an empty name stays empty
    EXPECT_EQ(running_app(4242), (RunningApp{"com.apple.TextEdit", "TextEdit", 4242}));
    EXPECT_EQ(running_app(99999), std::nullopt);
    EXPECT_EQ(host_identifier(), platform::sim::kShellBundleId);
}

TEST_F(TrackerTest, LiveLookupAsksTheMainThread) {
    no_accessibility_answer();
    EXPECT_EQ(frontmost_app()->identifier, "com.apple.TextEdit");  // on the main thread itself
    std::optional<RunningApp> from_worker = RunningApp{};
    std::thread([&] { from_worker = frontmost_app(); }).join();
    EXPECT_EQ(from_worker, std::nullopt);  // main run loop not running
    test::with_main_loop([] {
        ASSERT_TRUE(world().apps().focus_app("com.apple.finder"));
        EXPECT_EQ(frontmost_app(), (RunningApp{"com.apple.finder", "Finder", 301}));
    });
}

TEST_F(TrackerTest, LiveLookupTakesTheAccessibilityFocusedApplicationFirst) {
    // Accessibility says Finder has the focus while the workspace still has TextEdit in front; the
    // answer needs no main thread.
    world().accessibility().set_focused_application(301, false);
    ASSERT_EQ(world().apps().frontmost_pid(), 4242);
    std::optional<RunningApp> from_worker;
    std::thread([&] { from_worker = frontmost_app(); }).join();
    EXPECT_EQ(from_worker, (RunningApp{"com.apple.finder", "Finder", 301}));

    // Without the Accessibility grant the workspace answers, on the main thread.
    world().accessibility().set_trusted(false);
    test::with_main_loop([] { EXPECT_EQ(frontmost_app(), (RunningApp{"com.apple.TextEdit", "TextEdit", 4242})); });
    std::thread([&] { from_worker = frontmost_app(); }).join();
    EXPECT_EQ(from_worker, std::nullopt);  // main run loop not running

    // A focused application that is not running gives nothing: the workspace is not asked then.
    world().accessibility().set_trusted(true);
    world().accessibility().set_focused_application(99999, false);
    EXPECT_EQ(frontmost_app(), std::nullopt);
}

TEST_F(TrackerTest, ObserverOnTheMainThreadFollowsActivations) {
    auto tracker = Tracker::create();
    test::with_main_loop([&] {
        tracker->init();
        EXPECT_EQ(tracker->current_identifier(), "com.apple.TextEdit");
        EXPECT_EQ(world().apps().observer_count(), 1u);
        ASSERT_TRUE(world().apps().focus_app("com.apple.finder"));
        EXPECT_EQ(tracker->current_identifier(), "com.apple.finder");
        tracker->init();  // once only
        EXPECT_EQ(world().apps().observer_count(), 1u);
    });
    // A notification without the application key reads the workspace instead.
    tracker->set_frontmost_identifier("stale");
    tracker->on_did_activate_application(nullptr);
    EXPECT_EQ(tracker->current_identifier(), "com.apple.finder");
}

TEST_F(TrackerTest, InitBeforeTheMainLoopInstallsTheObserverOnARetry) {
    no_accessibility_answer();
    auto tracker = Tracker::create();
    testing::internal::CaptureStderr();
    std::thread([&] { tracker->init(); }).join();  // the async main thread, before the loop runs
    EXPECT_EQ(tracker->current_identifier(), std::nullopt);
    test::with_main_loop([&] {
        for (int i = 0; i < 200 && world().apps().observer_count() == 0; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(world().apps().observer_count(), 1u);
        // The first reading follows the installation on the tracker's own thread.
        for (int i = 0; i < 200 && !tracker->current_identifier(); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(tracker->current_identifier(), "com.apple.TextEdit");
    });
    EXPECT_EQ(kiv::test::captured_stderr().find("falling back"), std::string::npos);
}

TEST_F(TrackerTest, WithoutTheObserverItPolls) {
    auto tracker = Tracker::create({3, 1ms, 20ms});
    testing::internal::CaptureStderr();
    std::thread([&] { tracker->init(); }).join();
    std::this_thread::sleep_for(50ms);
    EXPECT_NE(kiv::test::captured_stderr().find(
                  "[kiv-runtime][foreground-app] NSWorkspace observer unavailable; falling back to 1s poll"),
              std::string::npos);
    EXPECT_EQ(world().apps().observer_count(), 0u);
    // The poll asks the workspace through the main thread once the loop runs.
    test::with_main_loop([&] {
        ASSERT_TRUE(world().apps().focus_app("com.apple.finder"));
        for (int i = 0; i < 100 && tracker->current_identifier() != "com.apple.finder"; ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(tracker->current_identifier(), "com.apple.finder");
    });
}

}  // namespace
}  // namespace kiv::foreground_app::macos
