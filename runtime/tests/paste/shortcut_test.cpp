// Command+<key> over the simulated keyboard: the four marked events, the modifier wait, the deadline,
// the layout look-up with its cache, and failures that must never leave Command held down.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "paste/shortcut.hpp"
#include "platform/keyboard.hpp"
#include "platform/sim/world.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::paste::shortcut::macos {
namespace {

using namespace std::chrono_literals;
using platform::sim::world;
namespace kb = platform::keyboard;
using Clock = std::chrono::steady_clock;

class ShortcutTest : public ::testing::Test {
protected:
    void SetUp() override {
        world().reset();
        auto id = kb::add_event_tap([this](const kb::KeyEvent& e) {
            std::lock_guard lk(mu_);
            events_.push_back(e);
            return kb::TapAnswer::Pass;
        });
        ASSERT_TRUE(id);
    }
    void TearDown() override { world().reset(); }
    std::vector<kb::KeyEvent> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::mutex mu_;
    std::vector<kb::KeyEvent> events_;
};

TEST_F(ShortcutTest, PostsFourMarkedEventsInOrder) {
    ASSERT_TRUE(send_command_key('v', 9, std::nullopt));
    const auto got = events();
    ASSERT_EQ(got.size(), 4u);
    const std::uint16_t codes[] = {55, 9, 9, 55};
    const std::uint64_t flags[] = {0x100008, 0x100008, 0x100008, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].keycode, codes[i]) << i;
        EXPECT_EQ(got[i].flags, flags[i]) << i;
        EXPECT_EQ(got[i].source_user_data, kb::kSyntheticEventMarker) << i;
    }
    EXPECT_EQ(got[1].type, kb::EventType::KeyDown);
    EXPECT_EQ(got[2].type, kb::EventType::KeyUp);
}

TEST_F(ShortcutTest, WaitsForHeldModifiersUpTo120Ms) {
    world().keyboard().hardware_key(kb::kVkOption, true);  // the user still holds Option
    const auto before = events().size();
    const auto start = Clock::now();
    ASSERT_TRUE(send_command_key('v', 9, std::nullopt));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 120ms);
    EXPECT_LT(took, 400ms);
    EXPECT_EQ(events().size(), before + 4);  // posted anyway
}

TEST_F(ShortcutTest, ReleasedModifierEndsTheWaitEarly) {
    world().keyboard().hardware_key(kb::kVkShift, true);
    std::thread release([] {
        std::this_thread::sleep_for(30ms);
        world().keyboard().hardware_key(kb::kVkShift, false);
    });
    const auto start = Clock::now();
    ASSERT_TRUE(send_command_key('v', 9, std::nullopt));
    release.join();
    EXPECT_LT(Clock::now() - start, 110ms);
}

TEST_F(ShortcutTest, PastDeadlinePostsNothingSilently) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(send_command_key('v', 9, Clock::now() - 1ms));
    EXPECT_EQ(kiv::test::captured_stderr(), "");
    EXPECT_TRUE(events().empty());
}

TEST_F(ShortcutTest, UntrustedProcessLogsAndPostsNothing) {
    world().accessibility().set_trusted(false);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(send_command_key('c', 8, std::nullopt));
    EXPECT_EQ(kiv::test::captured_stderr(),
              "[kiv-runtime][paste] accessibility permission missing; cannot send Cmd shortcut\n");
}

TEST_F(ShortcutTest, EventCreationFailurePostsNothing) {
    world().keyboard().set_failure(platform::sim::KeyboardFailure::CreateEvent, true);
    EXPECT_FALSE(send_command_key('v', 9, std::nullopt));
    EXPECT_TRUE(events().empty());
    world().keyboard().set_failure(platform::sim::KeyboardFailure::CreateEvent, false);
    world().keyboard().set_failure(platform::sim::KeyboardFailure::EventSource, true);
    EXPECT_FALSE(send_command_key('v', 9, std::nullopt));
    EXPECT_TRUE(events().empty());
}

TEST_F(ShortcutTest, AnyOfTheFourEventsFailingToBeCreatedPostsNone) {
    // All four are made before the first is posted, so no failure can leave Command held down.
    for (std::uint64_t nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(nth);
        world().keyboard().fail_nth_creation(nth);
        EXPECT_FALSE(send_command_key('v', 9, std::nullopt));
        EXPECT_TRUE(events().empty());
    }
    world().keyboard().fail_nth_creation(0);
    EXPECT_TRUE(send_command_key('v', 9, std::nullopt));
    EXPECT_EQ(events().size(), 4u);
}

TEST_F(ShortcutTest, KeyCodeFollowsTheLayout) {
    struct Case {
        const char* layout;
        char key;
        std::uint16_t want;
    };
    const Case cases[] = {
        {platform::sim::kUsLayoutId, 'v', 9},
        {platform::sim::kUsLayoutId, 'C', 8},
        // Dvorak types "v" at the QWERTY period position (47) ...
        {platform::sim::kDvorakLayoutId, 'v', 47},
        // ... but the Dvorak layout with QWERTY shortcuts gives the QWERTY V while Command is held.
        {platform::sim::kDvorakQwertyCommandLayoutId, 'v', 9},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(world().keyboard().set_layout(std::string(c.layout))) << c.layout;
        EXPECT_EQ(resolve_command_keycode(c.key, 200), c.want) << c.layout << " " << c.key;
    }
}

TEST_F(ShortcutTest, LayoutWithoutTheCharacterUsesTheAsciiLayoutOrTheFallback) {
    // No key of the current layout (without layout data) nor of the ASCII-capable one types "v": the
    // caller's fallback, and nothing is cached, so the next call searches again.
    ASSERT_TRUE(world().keyboard().set_layout(std::string(platform::sim::kRussianLayoutId), false));
    ASSERT_TRUE(world().keyboard().set_ascii_capable_layout(platform::sim::kRussianLayoutId));
    EXPECT_EQ(resolve_command_keycode('v', 200), 200);
    EXPECT_EQ(resolve_command_keycode('v', 201), 201);
    // With a Latin ASCII-capable layout the key comes from there (and is cached for this layout).
    ASSERT_TRUE(world().keyboard().set_ascii_capable_layout(platform::sim::kUsLayoutId));
    EXPECT_EQ(resolve_command_keycode('v', 200), 9);
    ASSERT_TRUE(world().keyboard().set_ascii_capable_layout(platform::sim::kRussianLayoutId));
    EXPECT_EQ(resolve_command_keycode('v', 200), 9);  // the cached entry
}

}  // namespace
}  // namespace kiv::paste::shortcut::macos
