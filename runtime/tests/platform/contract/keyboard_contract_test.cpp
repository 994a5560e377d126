// What every implementation of platform/keyboard.hpp must do.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/contract/desktop.hpp"
#include "platform/keyboard.hpp"
#include "platform/run_loop.hpp"

namespace kiv::platform::keyboard {
namespace {

class KeyboardContract : public test::desktop::ContractTest {
protected:
    // Posts a key down and up of `keycode`, marked as this program's own.
    static void post_key(std::uint16_t keycode) {
        // A Private source does not carry the modifiers the user holds: the key state test below
        // finds its flags at 0 while Shift is down.
        const auto source = event_source_create(SourceStateId::Private);
        // A failed assertion here ends only this helper; the calling test goes on.
        ASSERT_TRUE(source);
        for (bool down : {true, false}) {
            auto e = create_keyboard_event(source, keycode, down);
            ASSERT_TRUE(e);
            // Set before posting, because a newly created event carries 0 here.
            e->source_user_data = kSyntheticEventMarker;
            EXPECT_TRUE(post_event(*e));
        }
    }
};

// Records the key codes a tap saw.
struct SeenKeys {
    // Taps may be called on another thread, such as the one running a run loop, while the test
    // reads the list.
    std::mutex mu;
    std::vector<std::pair<EventType, std::uint16_t>> events;
    void add(const KeyEvent& e) {
        std::lock_guard lock(mu);
        events.emplace_back(e.type, e.keycode);
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the lock.
    std::vector<std::pair<EventType, std::uint16_t>> get() {
        std::lock_guard lock(mu);
        return events;
    }
};

// A modifier key gives FlagsChanged both when pressed and when released, so the type alone does
// not tell the direction. Creating an event for Shift does not set the Shift flag either; flags,
// marker and text all start empty.
TEST_F(KeyboardContract, CreatedEventsAreBareKeysOfTheirType) {
    const auto source = event_source_create(SourceStateId::Private);
    ASSERT_TRUE(source);
    struct Case { std::uint16_t keycode; bool down; EventType type; } cases[] = {
        {kVkAnsiV, true, EventType::KeyDown}, {kVkAnsiV, false, EventType::KeyUp},
        {kVkShift, true, EventType::FlagsChanged}, {kVkCommand, false, EventType::FlagsChanged},
    };
    for (const auto& c : cases) {
        const auto e = create_keyboard_event(source, c.keycode, c.down);
        ASSERT_TRUE(e) << c.keycode;
        EXPECT_EQ(e->type, c.type) << c.keycode;
        EXPECT_EQ(e->keycode, c.keycode);
        EXPECT_EQ(e->flags, 0u);
        EXPECT_EQ(e->source_user_data, 0);
        EXPECT_TRUE(e->unicode.empty());
    }
}

// The tap is removed between the two keys, so only the V may be recorded. The list is compared
// without waiting, so an event must have reached the tap by the time its removal returns.
TEST_F(KeyboardContract, APostingThreadTapSeesPostedKeysUntilRemoved) {
    SeenKeys seen;
    const auto id = add_event_tap([&](const KeyEvent& e) {
        seen.add(e);
        return TapAnswer::Pass;
    });
    ASSERT_TRUE(id);
    post_key(kVkAnsiV);
    remove_event_tap(*id);
    post_key(kVkAnsiC);
    EXPECT_EQ(seen.get(), (std::vector<std::pair<EventType, std::uint16_t>>{{EventType::KeyDown, kVkAnsiV},
                                                                           {EventType::KeyUp, kVkAnsiV}}));
}

// Two taps see the same keys. The run loop tap is asked first, and what it swallows must not reach
// the other.
TEST_F(KeyboardContract, ARunLoopTapAnswersFirstAndItsSwallowEndsTheEventsWay) {
    RunLoop loop;
    // run() blocks, so the loop gets a thread of its own. The wait that follows makes sure it is
    // running before a tap is added to it.
    std::thread runner([&] { loop.run(); });
    while (!loop.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SeenKeys by_tap, after;
    // The mask selects key down and key up only, so modifier changes do not reach this tap.
    auto tap = tap_create(event_mask_bit(EventType::KeyDown) | event_mask_bit(EventType::KeyUp), [&](const KeyEvent& e) {
        by_tap.add(e);
        // Swallows both halves of the C; a tap that took only the press would let a lone release
        // through.
        return e.keycode == kVkAnsiC ? TapAnswer::Swallow : TapAnswer::Pass;
    });
    ASSERT_TRUE(tap);
    ASSERT_TRUE(tap_add_to_run_loop(tap, loop));
    EXPECT_TRUE(tap_is_enabled(tap));
    const auto id = add_event_tap([&](const KeyEvent& e) {
        after.add(e);
        return TapAnswer::Pass;
    });
    ASSERT_TRUE(id);
    post_key(kVkAnsiC);
    post_key(kVkAnsiV);
    // Both taps go before the loop stops, and the thread is joined before the lists are read for
    // the last time and destroyed. A std::thread that is still joinable when destroyed would end
    // the program.
    remove_event_tap(*id);
    tap_invalidate(tap);
    loop.stop();
    runner.join();
    // Two keys with a press and a release each make four events for the first tap; only the two of
    // the V pass on.
    EXPECT_EQ(by_tap.get().size(), 4u);
    EXPECT_EQ(after.get(), (std::vector<std::pair<EventType, std::uint16_t>>{{EventType::KeyDown, kVkAnsiV},
                                                                            {EventType::KeyUp, kVkAnsiV}}));
}

// Without the grant each way of making a tap reports failure in its own form, an empty id or a
// null tap.
TEST_F(KeyboardContract, NoTapWithoutTheGrantAndNoKeysThroughSecureInput) {
    test::desktop::set_trusted(false);
    EXPECT_EQ(add_event_tap([](const KeyEvent&) { return TapAnswer::Pass; }), std::nullopt);
    EXPECT_EQ(tap_create(event_mask_bit(EventType::KeyDown), [](const KeyEvent&) { return TapAnswer::Pass; }),
              nullptr);
    test::desktop::set_trusted(true);

    SeenKeys seen;
    // Made with the grant in place, so when it hears nothing below, secure input is the cause.
    const auto id = add_event_tap([&](const KeyEvent& e) {
        seen.add(e);
        return TapAnswer::Pass;
    });
    ASSERT_TRUE(id);
    test::desktop::set_secure_input(true);
    EXPECT_TRUE(is_secure_event_input_enabled());
    // Posting still reports success while secure input is on; the events just do not reach the
    // tap.
    post_key(kVkAnsiV);
    test::desktop::set_secure_input(false);
    EXPECT_FALSE(is_secure_event_input_enabled());
    remove_event_tap(*id);
    EXPECT_TRUE(seen.get().empty());
}

// The combined session follows the user's keys, while a Private source keeps a state of its own
// and stays at 0.
TEST_F(KeyboardContract, TheKeyStateFollowsTheUsersKeys) {
    test::desktop::press_key(kVkShift, true);
    EXPECT_TRUE(source_key_state(SourceStateId::CombinedSession, kVkShift));
    // Only the Shift bit is tested, so other flags may be set as well.
    EXPECT_NE(source_flags_state(SourceStateId::CombinedSession) & kFlagMaskShift, 0u);
    EXPECT_EQ(source_flags_state(SourceStateId::Private), 0u);
    test::desktop::press_key(kVkShift, false);
    EXPECT_FALSE(source_key_state(SourceStateId::CombinedSession, kVkShift));
    EXPECT_EQ(source_flags_state(SourceStateId::CombinedSession) & kFlagMaskShift, 0u);
}

// The expected letters depend on the US layout, which the fixture's reset puts in place; the id is
// checked first, so a different layout is reported as such.
TEST_F(KeyboardContract, TheCurrentLayoutTranslatesKeys) {
    const auto source = copy_current_keyboard_layout_input_source();
    ASSERT_TRUE(source);
    EXPECT_EQ(current_layout_id(), input_source_id(*source));
    EXPECT_EQ(current_layout_id(), "com.apple.keylayout.US");
    const UCKeyboardLayout* layout = unicode_key_layout_data(*source);
    ASSERT_NE(layout, nullptr);
    // The modifier state is passed shifted down by eight bits, hence the shift of kShiftKey.
    struct Case { std::uint32_t modifiers; char16_t want; } cases[] = {{0, u'v'}, {kShiftKey >> 8, u'V'}};
    for (const auto& c : cases) {
        std::uint32_t dead = 0;
        std::size_t length = 0;
        char16_t text[4] = {};
        // With dead keys turned off, one key press gives its character at once. The 4 is the room
        // in the buffer, and length receives how much of it was used.
        EXPECT_EQ(uc_key_translate(layout, kVkAnsiV, kUCKeyActionDown, c.modifiers, lm_get_kbd_type(),
                                   kUCKeyTranslateNoDeadKeysMask, &dead, 4, &length, text),
                  kNoErr);
        ASSERT_EQ(length, 1u);
        EXPECT_EQ(text[0], c.want);
    }
    std::size_t length = 0;
    char16_t text[4] = {};
    std::uint32_t dead = 0;
    // A missing layout is reported as a parameter error and must not be read through.
    EXPECT_EQ(uc_key_translate(nullptr, kVkAnsiV, kUCKeyActionDown, 0, lm_get_kbd_type(), 0, &dead, 4, &length, text),
              kParamErr);
}

}  // namespace
}  // namespace kiv::platform::keyboard
