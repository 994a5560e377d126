// The simulated keyboard and workspace as the platform interfaces see them: taps served on their own run
// loops, slow taps disabled, trust, secure input, key state, layouts and key translation, typed text, and
// activation notifications through the main thread.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness/main_loop.hpp"
#include "platform/apps.hpp"
#include "platform/keyboard.hpp"
#include "platform/run_loop.hpp"
#include "platform/sim/control.hpp"
#include "platform/sim/world.hpp"
#include "support/thread.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using namespace keyboard;
using sim::world;

// Exercises the simulated keyboard and workspace by pressing keys on the simulated hardware, or
// posting events, and checking what taps, key state and applications receive. A hardware key
// passes the taps from newest to oldest and, unless one swallows it, reaches the application in
// front, where it is recorded as keys and text. LoopTap serves a tap on a thread of its own, so
// callbacks run beside the test and shared data needs care. The fixture resets the one shared
// world around each test.
constexpr EventMask kKeys = event_mask_bit(EventType::KeyDown) | event_mask_bit(EventType::KeyUp) |
                            event_mask_bit(EventType::FlagsChanged);

// A tap on its own thread with its own run loop, like the hotkey tap.
class LoopTap {
public:
    // If the tap cannot be created, no thread is started and tap() stays null, which is why tests
    // that rely on it assert it first.
    explicit LoopTap(TapCallback callback, EventMask mask = kKeys) {
        tap_ = tap_create(mask, std::move(callback));
        if (!tap_) return;
        // Attached before the thread starts, so the loop has its tap from the first turn.
        EXPECT_TRUE(tap_add_to_run_loop(tap_, loop_));
        thread_ = std::thread([this] { loop_.run(); });
    }
    // The order matters: stop the loop, wait for its thread, then invalidate the tap that the
    // thread was serving. Tests declare what a callback captures before the LoopTap, so those
    // variables outlive the thread.
    ~LoopTap() {
        loop_.stop();
        if (thread_.joinable()) thread_.join();
        if (tap_) tap_invalidate(tap_);
    }
    const EventTapRef& tap() const { return tap_; }

private:
    RunLoop loop_;
    EventTapRef tap_;
    std::thread thread_;
};

class SimKeyboardTest : public ::testing::Test {
protected:
    void SetUp() override { world().reset(); }
    void TearDown() override { world().reset(); }

    // Returns a copy taken at this moment, so call it again after sending more keys. An unknown
    // pid fails the test and gives an empty application.
    static sim::SimApp app(apps::Pid pid) {
        for (const auto& a : world().apps().snapshot())
            if (a.pid == pid) return a;
        ADD_FAILURE() << "no app " << pid;
        return {};
    }
};

TEST_F(SimKeyboardTest, RunLoopTapAnswersOnItsOwnThreadAndNewestTapsComeFirst) {
    std::vector<int> order;
    std::atomic<std::thread::id> served;
    LoopTap older([&](const KeyEvent&) {
        order.push_back(1);
        return TapAnswer::Pass;
    });
    LoopTap newer([&](const KeyEvent& e) {
        order.push_back(2);
        served = std::this_thread::get_id();
        return e.keycode == kVkSpace ? TapAnswer::Swallow : TapAnswer::Pass;
    });
    ASSERT_TRUE(older.tap() && newer.tap());

    auto space = world().keyboard().hardware_key(kVkSpace, true);
    ASSERT_EQ(space.size(), 1u);
    EXPECT_TRUE(space[0].swallowed);
    EXPECT_NE(served.load(), std::this_thread::get_id());
    auto a = world().keyboard().hardware_key(0x00, true);
    EXPECT_FALSE(a[0].swallowed);
    // Space is swallowed by the newer tap, so the older one is never asked: 2. The second key
    // passes the newer tap and goes on to the older one: 2, 1.
    EXPECT_EQ(order, (std::vector<int>{2, 2, 1}));

    // Only the passed key reached TextEdit, with the text the US layout gives.
    const auto keys = app(4242).received_keys;
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].keycode, 0x00);
    EXPECT_EQ(keys[0].unicode, u"a");
    EXPECT_EQ(app(4242).received_text, "a");
}

TEST_F(SimKeyboardTest, ASlowTapIsDisabledTheEventPassesAndTheTapIsTold) {
    // Well below the 200 ms that the callback sleeps, so its answer is bound to come too late.
    world().keyboard().set_tap_timeout(50ms);
    std::atomic<int> timeouts{0};
    LoopTap slow([&](const KeyEvent& e) {
        // The notice arrives as an event through the same callback. It must be answered before the
        // sleep and is counted instead of being handled as a key.
        if (e.type == EventType::TapDisabledByTimeout) {
            ++timeouts;
            return TapAnswer::Pass;
        }
        std::this_thread::sleep_for(200ms);
        return TapAnswer::Swallow;
    });
    ASSERT_TRUE(slow.tap());
    auto out = world().keyboard().hardware_key(0x00, true);
    // The callback does return Swallow in the end, but after the time limit that answer no longer
    // counts.
    EXPECT_FALSE(out[0].swallowed);
    EXPECT_FALSE(tap_is_enabled(slow.tap()));
    // The callback may still be asleep when hardware_key returns, so the notice gets up to 100 ×
    // 10 ms = 1 s to arrive.
    for (int i = 0; i < 100 && timeouts == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(timeouts.load(), 1);
    // A disabled tap sees nothing until it is enabled again.
    out = world().keyboard().hardware_key(0x00, false);
    EXPECT_FALSE(out[0].swallowed);
    // Both the press and the release reached the application, the first because the tap was too
    // slow, the second because it was disabled.
    EXPECT_EQ(app(4242).received_keys.size(), 2u);
}

TEST_F(SimKeyboardTest, TapsNeedTrustAndSecureInputHidesKeysButNotModifiers) {
    world().accessibility().set_trusted(false);
    // Trust is checked when the tap is created, and the refusal is a null tap.
    EXPECT_EQ(tap_create(kKeys, [](const KeyEvent&) { return TapAnswer::Pass; }), nullptr);
    world().accessibility().set_trusted(true);

    std::vector<EventType> seen;
    std::mutex mu;
    LoopTap tap([&](const KeyEvent& e) {
        std::lock_guard lock(mu);
        seen.push_back(e.type);
        return TapAnswer::Pass;
    });
    world().keyboard().set_secure_input(true);
    EXPECT_TRUE(is_secure_event_input_enabled());
    world().keyboard().hardware_key(kVkShift, true);
    world().keyboard().hardware_key(0x00, true);
    world().keyboard().hardware_key(0x00, false);
    world().keyboard().hardware_key(kVkShift, false);
    // Declared after the tap, so it is released before the tap's destructor waits for its thread;
    // a callback needing the mutex could otherwise block that wait.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<EventType>{EventType::FlagsChanged, EventType::FlagsChanged}));
    // The application still gets the keys: secure input hides them from taps only.
    EXPECT_EQ(app(4242).received_text, "A");
}

TEST_F(SimKeyboardTest, KeyStateAndModifierFlags) {
    auto& kb = world().keyboard();
    auto down = kb.hardware_key(kVkRightOption, true);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].event.type, EventType::FlagsChanged);
    // A modifier sets two bits, the general one and one that tells the right key from the left.
    EXPECT_EQ(down[0].event.flags, kFlagMaskAlternate | kDeviceRightOption);
    EXPECT_TRUE(source_key_state(SourceStateId::CombinedSession, kVkRightOption));
    EXPECT_TRUE(kb.hardware_key(kVkRightOption, true).empty());  // already down: no event

    auto space = kb.hardware_key(kVkSpace, true);
    EXPECT_EQ(space[0].event.flags, kFlagMaskAlternate | kDeviceRightOption);
    EXPECT_FALSE(space[0].event.autorepeat);
    // A second press without a release is a repeat for an ordinary key, whereas for the modifier
    // above it produced no event.
    EXPECT_TRUE(kb.hardware_key(kVkSpace, true)[0].event.autorepeat);

    kb.release_all();
    EXPECT_EQ(source_flags_state(SourceStateId::HIDSystem), 0u);

    kb.hardware_key(kVkCapsLock, true);
    kb.hardware_key(kVkCapsLock, false);
    // Caps Lock works as a toggle: the flag is still set after the key has been released, and the
    // next letter comes out as a capital.
    EXPECT_EQ(source_flags_state(SourceStateId::HIDSystem), kFlagMaskAlphaShift);
    EXPECT_EQ(kb.hardware_key(0x00, true)[0].event.unicode, u"A");

    world().keyboard().set_failure(sim::KeyboardFailure::EventSource, true);
    EXPECT_EQ(event_source_create(SourceStateId::Private), nullptr);
}

TEST_F(SimKeyboardTest, PostedEventsTravelTheBusButNeverPressOrReleaseAKey) {
    auto& kb = world().keyboard();
    std::mutex mu;
    std::vector<KeyEvent> seen;
    LoopTap tap([&](const KeyEvent& e) {
        std::lock_guard lock(mu);
        seen.push_back(e);
        return TapAnswer::Pass;
    });
    ASSERT_TRUE(tap.tap());
    // The user holds Left Command and A.
    kb.hardware_key(kVkCommand, true);
    kb.hardware_key(0x00, true);
    // The state of the user's own keys, which has to stay the same through the posted events
    // below.
    const std::uint64_t held = kFlagMaskCommand | kDeviceLeftCommand;
    ASSERT_EQ(source_flags_state(SourceStateId::HIDSystem), held);

    // What a paste and a typed text post: Command down and up, Command-V, and text on key code 0.
    auto source = event_source_create(SourceStateId::Private);
    ASSERT_TRUE(source);
    struct Posted {
        std::uint16_t code;
        bool down;
        std::uint64_t flags;
    };
    for (const Posted& p : {Posted{kVkCommand, true, held}, Posted{kVkAnsiV, true, held}, Posted{kVkAnsiV, false, held},
                            Posted{kVkCommand, false, 0}, Posted{0x00, true, 0}, Posted{0x00, false, 0}}) {
        auto e = create_keyboard_event(source, p.code, p.down);
        ASSERT_TRUE(e);
        // The poster chooses the flags an event carries. The fourth one is Command up with flags
        // 0, and even that must leave the real key state at held.
        e->flags = p.flags;
        ASSERT_TRUE(post_event(*e));
        EXPECT_EQ(source_flags_state(SourceStateId::HIDSystem), held) << p.code << (p.down ? " down" : " up");
        EXPECT_TRUE(source_key_state(SourceStateId::CombinedSession, kVkCommand));
        EXPECT_TRUE(source_key_state(SourceStateId::CombinedSession, 0x00));
    }
    {
        // The inner block gives the mutex back before the releases further down, whose callbacks
        // need it; holding it would stall the tap.
        std::lock_guard lock(mu);
        EXPECT_EQ(seen.size(), 8u);  // the two held keys and the six posted events all passed the tap
    }
    // The key with code 0 is listed first although Command was pressed before it, so the list does
    // not follow the order of pressing.
    EXPECT_EQ(kb.to_json()["keysDown"], nlohmann::json::array({0x00, kVkCommand}));

    // The user's own releases still happen, each as one event.
    auto up = kb.hardware_key(0x00, false);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].event.type, EventType::KeyUp);
    auto cmd_up = kb.hardware_key(kVkCommand, false);
    ASSERT_EQ(cmd_up.size(), 1u);
    EXPECT_EQ(cmd_up[0].event.flags, 0u);
    EXPECT_EQ(source_flags_state(SourceStateId::HIDSystem), 0u);
}

TEST_F(SimKeyboardTest, AProcessWithoutTheGrantPostsNothing) {
    // The source and the event are made while the process is trusted, so the refusal below comes
    // from posting alone.
    auto source = event_source_create(SourceStateId::HIDSystem);
    ASSERT_TRUE(source);
    auto e = create_keyboard_event(source, 0x00, true);
    ASSERT_TRUE(e);
    // Text set on the event takes the place of what the key code would type: key 0 gives "a" on
    // the US layout, but "x" arrives.
    e->unicode = u"x";
    world().accessibility().set_trusted(false);
    EXPECT_FALSE(post_event(*e));
    EXPECT_TRUE(app(4242).received_keys.empty());
    world().accessibility().set_trusted(true);
    // The same event goes through once trust is back, so the failed attempt neither used it up nor
    // left it queued.
    EXPECT_TRUE(post_event(*e));
    EXPECT_EQ(app(4242).received_text, "x");
}

TEST_F(SimKeyboardTest, TheNthCreationFailsOnce) {
    auto source = event_source_create(SourceStateId::Private);
    ASSERT_TRUE(source);
    // Counting starts at 1 from this call. The third creation fails and the fourth and fifth
    // succeed, so the failure happens once.
    world().keyboard().fail_nth_creation(3);
    std::vector<bool> created;
    for (int i = 0; i < 5; ++i) created.push_back(create_keyboard_event(source, 0x00, true).has_value());
    EXPECT_EQ(created, (std::vector<bool>{true, true, false, true, true}));
    world().keyboard().fail_nth_creation(2);
    world().keyboard().fail_nth_creation(0);  // taken back
    // Two creations are needed here, because it is the second one that would have failed had the
    // setting not been withdrawn.
    EXPECT_TRUE(create_keyboard_event(source, 0x00, true));
    EXPECT_TRUE(create_keyboard_event(source, 0x00, true));
}

// The key code that types `ch` in the current layout, as the paste shortcut looks it up: first with
// Command held, then without.
std::optional<std::uint16_t> find_keycode(const InputSourceRef& source, char16_t ch) {
    if (!source) return std::nullopt;
    const UCKeyboardLayout* data = unicode_key_layout_data(*source);
    if (!data) return std::nullopt;
    // The translator expects the modifier bits shifted down by eight. Command comes first because
    // some layouts move their letters while it is held, and a shortcut needs the key as it is in
    // that state.
    for (std::uint32_t mods : {kCmdKey >> 8, 0u}) {
        for (std::uint16_t code = 0; code < 128; ++code) {
            // Reset for each key so that no dead-key state carries over from one translation to
            // the next.
            std::uint32_t dead = 0;
            std::size_t len = 0;
            // Has to hold the 4 units passed as the capacity. Only a result of exactly one unit is
            // compared.
            char16_t out[4];
            if (uc_key_translate(data, code, kUCKeyActionDisplay, mods, lm_get_kbd_type(), kUCKeyTranslateNoDeadKeysMask,
                                 &dead, 4, &len, out) == kNoErr &&
                len == 1 && out[0] == ch)
                return code;
        }
    }
    // Reached when neither pass finds the character, as the Russian case below expects for v.
    return std::nullopt;
}

TEST_F(SimKeyboardTest, LayoutsPlaceThePasteKeyDifferently) {
    struct Case {
        const char* layout;
        std::optional<std::uint16_t> v;
    };
    const Case cases[] = {
        {sim::kUsLayoutId, kVkAnsiV},
        {sim::kDvorakLayoutId, 0x2F},
        {sim::kDvorakQwertyCommandLayoutId, kVkAnsiV},  // QWERTY while Command is held
        {sim::kRussianLayoutId, std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(world().keyboard().set_layout(std::string(c.layout)));
        auto source = copy_current_keyboard_layout_input_source();
        ASSERT_TRUE(source);
        EXPECT_EQ(input_source_id(*source), c.layout);
        EXPECT_EQ(find_keycode(source, u'v'), c.v) << c.layout;
    }
    // The ASCII-capable layout stays US.
    EXPECT_EQ(find_keycode(copy_current_ascii_capable_keyboard_layout_input_source(), u'v'), kVkAnsiV);

    // With false the layout is current but has no key data, a different case from the next one,
    // where there is no current layout at all.
    ASSERT_TRUE(world().keyboard().set_layout(std::string(sim::kUsLayoutId), false));
    EXPECT_EQ(unicode_key_layout_data(*copy_current_keyboard_layout_input_source()), nullptr);
    ASSERT_TRUE(world().keyboard().set_layout(std::nullopt));
    EXPECT_EQ(copy_current_keyboard_layout_input_source(), nullptr);
    EXPECT_FALSE(world().keyboard().set_layout(std::string("com.example.Nope")));

    std::uint32_t dead = 7;
    std::size_t len = 9;
    // Null layout data must give an error code and not be read; the output buffer is null too.
    EXPECT_EQ(uc_key_translate(nullptr, 0, kUCKeyActionDisplay, 0, 0, 0, &dead, 4, &len, nullptr), kParamErr);
}

TEST_F(SimKeyboardTest, TypingUsesTheLayoutsKeysAndCarriesOtherCharactersAsText) {
    ASSERT_TRUE(world().keyboard().set_layout(std::string(sim::kDvorakLayoutId)));
    auto out = world().keyboard().hardware_type("vV\n\xE2\x82\xAC");  // v, V, line feed, euro sign
    // v: down/up at the Dvorak position; V: Shift around it; Return; the euro sign as a text-only key.
    std::vector<std::pair<EventType, std::uint16_t>> got;
    for (const auto& o : out) got.emplace_back(o.event.type, o.event.keycode);
    // Shift appears as FlagsChanged both going down and coming up, and only around the capital.
    // Index 3 is therefore the press of V and index 8 the press of the euro sign, the two entries
    // looked at below.
    const std::vector<std::pair<EventType, std::uint16_t>> want = {
        {EventType::KeyDown, 0x2F},      {EventType::KeyUp, 0x2F},   {EventType::FlagsChanged, kVkShift},
        {EventType::KeyDown, 0x2F},      {EventType::KeyUp, 0x2F},   {EventType::FlagsChanged, kVkShift},
        {EventType::KeyDown, kVkReturn}, {EventType::KeyUp, kVkReturn}, {EventType::KeyDown, 0},
        {EventType::KeyUp, 0},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(out[3].event.unicode, u"V");
    EXPECT_EQ(out[8].event.unicode, u"\u20AC");
    EXPECT_EQ(app(4242).received_text, "vV\n\xE2\x82\xAC");
}

TEST_F(SimKeyboardTest, ActivationNotificationsArriveOnTheMainThread) {
    std::atomic<bool> on_main{false};
    std::atomic<int> calls{0};
    // The callback refers to local variables, so it has to be removed before the test returns.
    const auto id = apps::add_activation_observer([&](const apps::ActivationNotification& n) {
        on_main = is_main_thread();
        EXPECT_EQ(n.application->bundle_identifier, "com.apple.finder");
        ++calls;
    });
    ASSERT_TRUE(id);
    // Observers are called on the main thread, so its loop has to be running while the application
    // is brought to the front.
    test::with_main_loop([&] {
        ASSERT_TRUE(world().apps().focus_app("com.apple.finder"));
        // The call returns once the observers have run.
        EXPECT_EQ(calls.load(), 1);
    });
    EXPECT_TRUE(on_main.load());
    apps::remove_activation_observer(*id);
}

TEST_F(SimKeyboardTest, AddedApplicationsAndTheShellAsParent) {
    auto pid = world().apps().add_app({std::nullopt, std::string("com.example.Notes"), std::string("Notes"),
                                       std::string("AXTextArea"), true});
    ASSERT_TRUE(pid);
    // No pid was given, so the simulation assigns one; the first it hands out is 5001.
    EXPECT_EQ(*pid, 5001);
    EXPECT_EQ(apps::frontmost_application()->bundle_identifier, "com.example.Notes");
    // A pid that is already in use is refused.
    EXPECT_FALSE(world().apps().add_app({*pid, std::nullopt, std::nullopt, std::nullopt, false}));
    // The parent process of the test is listed as the shell, looked up by its real process id.
    const auto shell = apps::running_application(static_cast<apps::Pid>(::getppid()));
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->bundle_identifier, sim::kShellBundleId);
}

TEST_F(SimKeyboardTest, ControlOperationsDriveTheKeyboard) {
    auto reply = sim::handle_request_line(R"({"op":"press","key":"Space","modifiers":["Alt"]})");
    auto j = nlohmann::json::parse(reply);
    ASSERT_EQ(j["ok"], true) << reply;
    // Modifier down, Space down, Space up, modifier up. Index 1 is the Space press, which carries
    // the flags of the held modifier.
    ASSERT_EQ(j["events"].size(), 4u);
    EXPECT_EQ(j["events"][1], nlohmann::json({{"type", "keyDown"}, {"keyCode", 49}, {"flags", 0x80020},
                                              {"autorepeat", false}, {"text", " "}, {"swallowed", false}}));
    j = nlohmann::json::parse(sim::handle_request_line(R"({"op":"type","text":"hi"})"));
    ASSERT_EQ(j["ok"], true);
    j = nlohmann::json::parse(sim::handle_request_line(R"({"op":"received_keys","bundleId":"com.apple.TextEdit"})"));
    EXPECT_EQ(j["text"], " hi");
    // Four events from the first press and four from typing two letters: modifier changes are
    // recorded among the keys but add nothing to the text.
    EXPECT_EQ(j["keys"].size(), 8u);
    const std::pair<const char*, const char*> errors[] = {
        {R"({"op":"press","key":"Nope"})", "press: unknown key \"Nope\""},
        {R"({"op":"press"})", "press: missing member \"key\" or \"keyCode\""},
        {R"({"op":"press","key":"A","modifiers":["A"]})", "press: unknown modifier \"A\""},
        {R"({"op":"set_layout","id":"x"})", "unknown keyboard layout \"x\""},
        {R"({"op":"activate_app","pid":99999})", "no running application with pid 99999"},
        {R"({"op":"disable_taps","reason":"bored"})", "disable_taps: member \"reason\" must be \"timeout\" or \"userInput\""},
    };
    for (const auto& [req, error] : errors) {
        // A request that fails still gets a well-formed JSON reply, so parsing it must not throw.
        j = nlohmann::json::parse(sim::handle_request_line(req));
        EXPECT_EQ(j["ok"], false) << req;
        EXPECT_EQ(j["error"], error) << req;
    }
}

}  // namespace
}  // namespace kiv::platform
