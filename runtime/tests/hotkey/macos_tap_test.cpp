// The keyboard event tap on the simulated keyboard: hotkeys swallowed and reported, the runtime's own
// keys passed untouched, recording, the observer, silent mode, the operating system disabling the tap,
// start failures and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "foreground_app/macos.hpp"
#include "hotkey/macos_tap.hpp"
#include "hotkey/silent_mode.hpp"
#include "platform/keyboard.hpp"
#include "platform/sim/world.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::hotkey {
namespace {

using namespace std::chrono_literals;
namespace kb = platform::keyboard;
using platform::sim::world;

// ---- The observer's mapping -------------------------------------------------------------------------

TEST(ObservedKeyboardEvent, MapsKeysAndText) {
    constexpr std::uint64_t kShift = kb::kFlagMaskShift, kCaps = kb::kFlagMaskAlphaShift;
    // The text carried by the event and the key code are given separately, so a case can make them
    // disagree or leave the text out. An empty want means that nothing is reported.
    struct Case {
        const char* name;
        std::uint32_t keycode;
        std::uint64_t flags;
        std::u16string unicode;
        std::optional<KeyboardObservedEvent> want;
    };
    // Usable text from the event wins. With empty or broken text the key code decides, together
    // with Shift and Caps Lock, which cancel each other for letters: code 0x00 gives "A" with
    // either one and "a" with both. Command, Control and Option suppress the report even when text
    // is present, while Fn does not. Control characters give nothing, yet Backspace and Delete are
    // still reported although their events carry such characters.
    const Case cases[] = {
        {"text from the event", 0x00, 0, u"a", ObservedText{"a"}},
        {"non-ASCII text", 0x0E, 0, u"\u00E9", ObservedText{"\xC3\xA9"}},
        {"shifted 2 without text", 0x13, kShift, u"", ObservedText{"@"}},
        {"shifted A without text", 0x00, kShift, u"", ObservedText{"A"}},
        {"Shift and Caps Lock", 0x00, kShift | kCaps, u"", ObservedText{"a"}},
        {"Caps Lock alone", 0x00, kCaps, u"", ObservedText{"A"}},
        {"broken UTF-16 falls back", 0x00, 0, std::u16string(1, char16_t(0xD800)), ObservedText{"a"}},
        {"Fn does not prevent it", 0x00, kb::kFlagMaskSecondaryFn, u"a", ObservedText{"a"}},
        {"Command+C", 0x08, kb::kFlagMaskCommand, u"c", std::nullopt},
        {"Control+C", 0x08, kb::kFlagMaskControl, u"\x03", std::nullopt},
        {"Option+A", 0x00, kb::kFlagMaskAlternate, u"a", std::nullopt},
        {"carriage return", 0x24, 0, u"\r", std::nullopt},
        {"tab", 0x30, 0, u"\t", std::nullopt},
        {"escape", 0x35, 0, u"\x1B", std::nullopt},
        {"C1 control", 0x00, 0, u"\u0085", std::nullopt},
        {"backspace", 0x33, 0, u"\b", ObservedKey::Backspace},
        {"forward delete", 0x75, 0, u"\x7F", ObservedKey::Delete},
        {"left", 0x7B, 0, u"", ObservedKey::Left},
        {"right", 0x7C, 0, u"", ObservedKey::Right},
        {"home", 0x73, 0, u"", ObservedKey::Home},
        {"end", 0x77, 0, u"", ObservedKey::End},
        {"up is not observed", 0x7E, 0, u"\x1E", std::nullopt},
        {"keypad key has no name", 0x52, 0, u"0", std::nullopt},
        {"F5 without text", 0x60, 0, u"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The modifiers are derived from the same flags that the event carries, so the arguments
        // cannot contradict each other.
        kb::KeyEvent e{kb::EventType::KeyDown, static_cast<std::uint16_t>(c.keycode), c.flags, false, 0, c.unicode};
        EXPECT_EQ(observed_keyboard_event(e, c.keycode, c.flags, modifiers_from_flags(c.flags)), c.want) << c.name;
    }
}

TEST(ObservedKeyboardEvent, FlagsAndModifierKeys) {
    // Seven bits go in and five modifiers come out, 31 being five set bits. Caps Lock (0x10000)
    // and the lowest bit, 0x100, add nothing.
    EXPECT_EQ(modifiers_from_flags(0x100000 | 0x80000 | 0x20000 | 0x800000 | 0x40000 | 0x10000 | 0x100).bits, 31u);
    // Both flag values for this key contain 0x80000, so the general Option flag cannot tell which
    // side is down. The low bits decide: 0x40 means that the right key is pressed, while 0x20
    // alone means that it was released.
    EXPECT_EQ(modifier_key_change(0x3D, 0x80040), (std::pair{BareHotkey::RightOption, true}));
    EXPECT_EQ(modifier_key_change(0x3D, 0x80020), (std::pair{BareHotkey::RightOption, false}));
    EXPECT_EQ(modifier_key_change(0x3F, 0x800000), (std::pair{BareHotkey::Fn, true}));
    EXPECT_EQ(modifier_key_change(0x39, 0x10000), std::nullopt);  // Caps Lock is no modifier key here
}

// ---- The tap on the simulated keyboard ---------------------------------------------------------------

class TapTest : public ::testing::Test {
protected:
    // The simulated world and silent mode are shared by the whole process, so both are put back to
    // a known state before the tap starts. The tap gets the only sender, and the test keeps the
    // receiving end.
    void SetUp() override {
        world().reset();
        silent_mode::set_state(false, {});
        auto [tx, rx] = rt::mpsc::unbounded_channel<HotkeyEvent>();
        events_ = std::move(rx);
        auto tap = start_unified_tap(registry_, std::move(tx));
        ASSERT_TRUE(tap) << tap.error();
        tap_ = std::move(*tap);
    }
    // The tap handle goes first, so that the tap is not left working on a world that is being
    // reset.
    void TearDown() override {
        tap_.reset();
        silent_mode::set_state(false, {});
        world().reset();
    }

    // The registry is shared with the running tap, hence the lock. The accelerator must be one
    // that parse_canonical accepts, because its result is dereferenced directly.
    void add(const char* id, const char* accelerator, bool swallow) {
        registry_->lock()->register_hotkey(id, *parse_canonical(accelerator), swallow);
    }
    // Takes what is already queued without waiting and leaves the channel empty, so a later count
    // in the same test starts from zero.
    std::vector<HotkeyEvent> drain() {
        std::vector<HotkeyEvent> out;
        while (auto e = events_.try_recv()) out.push_back(std::move(*e));
        return out;
    }
    // Presses the key with the modifiers held; answers whether the key's down and up were swallowed.
    std::pair<bool, bool> press(std::uint16_t key, std::vector<std::uint16_t> mods = {}) {
        // The modifiers go down before the key and come up after it, so they are held for both
        // halves of the press. Only the outcomes for the key itself are returned.
        auto& k = world().keyboard();
        for (auto m : mods) k.hardware_key(m, true);
        const bool down = k.hardware_key(key, true).at(0).swallowed;
        const bool up = k.hardware_key(key, false).at(0).swallowed;
        for (auto m : mods) k.hardware_key(m, false);
        return {down, up};
    }
    // Counts the keys that got through to the simulated application with this process id, or gives
    // 0 if no such application is listed. Swallowed keys do not appear in the count.
    static std::size_t keys_received() {
        for (const auto& a : world().apps().snapshot())
            if (a.pid == 4242) return a.received_keys.size();
        return 0;
    }

    // Shared with the tap, so hotkeys added after the start take effect without restarting it.
    std::shared_ptr<Mutex<Registry>> registry_ = std::make_shared<Mutex<Registry>>(std::in_place);
    rt::mpsc::Receiver<HotkeyEvent> events_;
    std::unique_ptr<UnifiedTapHandle> tap_;
};

TEST_F(TapTest, SwallowingHotkeyIsPressedAndReleasedAndKeptFromTheApplication) {
    add("dictate", "Alt+Space", true);
    auto& k = world().keyboard();
    k.hardware_key(kb::kVkOption, true);
    EXPECT_TRUE(k.hardware_key(kb::kVkSpace, true).at(0).swallowed);
    EXPECT_TRUE(k.hardware_key(kb::kVkSpace, true).at(0).swallowed);  // auto-repeat
    // Gives the hold a measurable length. The duration check further down asks for 15 ms instead
    // of 20 to leave some slack.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(k.hardware_key(kb::kVkSpace, false).at(0).swallowed);
    k.hardware_key(kb::kVkOption, false);
    auto events = drain();
    // The auto-repeat was swallowed but adds no event: one press and one release remain.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<HotkeyPressed>(events[0]).id, "dictate");
    EXPECT_EQ(std::get<HotkeyReleased>(events[1]).id, "dictate");
    EXPECT_GE(std::get<HotkeyReleased>(events[1]).duration_ms, 15u);
    EXPECT_EQ(keys_received(), 2u);  // only the two Option changes
}

TEST_F(TapTest, ControlIsNotCommand) {
    add("all", "CommandOrControl+A", true);
    // Key code 0x00 is A. Holding the physical Control key does not satisfy CommandOrControl, so
    // both halves pass and nothing fires; the same key with Command does match.
    EXPECT_EQ(press(0x00, {kb::kVkControl}), (std::pair{false, false}));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(press(0x00, {kb::kVkCommand}), (std::pair{true, true}));
    EXPECT_EQ(drain().size(), 2u);
}

TEST_F(TapTest, TheRuntimesOwnKeysPassUntouched) {
    add("paste", "CommandOrControl+V", true);
    auto [observed_tx, observed] = rt::mpsc::unbounded_channel<KeyboardObservedEvent>();
    tap_->start_keyboard_observation(std::move(observed_tx));
    auto source = kb::event_source_create(kb::SourceStateId::Private);
    // A baseline, so that the later check counts only the four posted events.
    const std::size_t before = keys_received();
    for (auto [code, down] : {std::pair{kb::kVkCommand, true}, {kb::kVkAnsiV, true}, {kb::kVkAnsiV, false},
                              {kb::kVkCommand, false}}) {
        auto e = kb::create_keyboard_event(source, code, down);
        ASSERT_TRUE(e);
        // The condition groups as (down || code != kVkCommand). Only the final Command key-up
        // therefore carries no flags; the key-up of V still shows Command as held, as it would on
        // a real keyboard.
        e->flags = down || code != kb::kVkCommand ? kb::kFlagMaskCommand | kb::kDeviceLeftCommand : 0;
        // This marker is what lets the tap recognise the runtime's own events. Without it, the
        // Command+V posted here would match the registered hotkey and be swallowed.
        e->source_user_data = kb::kSyntheticEventMarker;
        EXPECT_FALSE(world().keyboard().post(*e).swallowed);
    }
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(observed.try_recv());
    // Passing untouched means that the four events also arrive at the application, besides firing
    // no hotkey and reaching no observer.
    EXPECT_EQ(keys_received(), before + 4);
    // The same keys from the user fire the hotkey.
    EXPECT_EQ(press(kb::kVkAnsiV, {kb::kVkCommand}), (std::pair{true, true}));
    EXPECT_EQ(drain().size(), 2u);
}

TEST_F(TapTest, RecordingReportsModifiersAndTheCombinationAndFiresNothing) {
    // The same combination that is recorded below, so the test can show that recording keeps a
    // matching hotkey from firing.
    add("dictate", "CommandOrControl+Shift+A", true);
    auto [tx, rx] = rt::mpsc::unbounded_channel<HotkeyRecordedEvent>();
    tap_->start_recording(std::move(tx));
    auto& k = world().keyboard();
    // Modifiers pass through to the application during recording; the main key that completes the
    // combination is swallowed on the way down and up.
    EXPECT_FALSE(k.hardware_key(kb::kVkCommand, true).at(0).swallowed);
    EXPECT_FALSE(k.hardware_key(kb::kVkShift, true).at(0).swallowed);
    EXPECT_FALSE(k.hardware_key(kb::kVkControl, true).at(0).swallowed);
    EXPECT_TRUE(k.hardware_key(0x00, true).at(0).swallowed);
    EXPECT_TRUE(k.hardware_key(0x00, false).at(0).swallowed);
    EXPECT_TRUE(k.hardware_key(0x52, true).at(0).swallowed);  // keypad 0: no name, nothing recorded
    k.hardware_key(0x52, false);
    // The three modifiers are still held here, and letting them go produces the last three
    // recorded events.
    k.release_all();

    std::vector<HotkeyRecordedEvent> got;
    while (auto e = rx.try_recv()) got.push_back(std::move(*e));
    // Seven events: three modifier presses, one accelerator and three modifier releases. The
    // keypad key adds none.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(std::get<ModifierDown>(got[0]).bare_key, bare_index(BareHotkey::LeftCommand));
    EXPECT_EQ(std::get<ModifierDown>(got[1]).bare_key, bare_index(BareHotkey::LeftShift));
    EXPECT_EQ(std::get<ModifierDown>(got[2]).bare_key, bare_index(BareHotkey::LeftControl));
    EXPECT_EQ(std::get<RecordedAccelerator>(got[3]).accelerator, "CommandOrControl+Shift+A");  // Control dropped
    for (int i = 4; i < 7; ++i) EXPECT_TRUE(std::holds_alternative<ModifierUp>(got[i]));
    EXPECT_TRUE(drain().empty());

    // Once recording stops, the same keys fire the hotkey again, without registering it anew.
    tap_->stop_recording();
    EXPECT_EQ(press(0x00, {kb::kVkCommand, kb::kVkShift}), (std::pair{true, true}));
    EXPECT_EQ(drain().size(), 2u);
}

TEST_F(TapTest, ObserverReportsTypedTextAndEditingKeys) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<KeyboardObservedEvent>();
    tap_->start_keyboard_observation(std::move(tx));
    world().keyboard().hardware_type("Hi!");
    press(kb::kVkDelete);
    press(kb::kVkLeftArrow);
    press(0x08, {kb::kVkCommand});  // Command+C: nothing
    press(kb::kVkReturn);           // carriage return: nothing
    std::vector<KeyboardObservedEvent> got;
    while (auto e = rx.try_recv()) got.push_back(std::move(*e));
    // Five entries in typing order. Modifier changes, Command+C and Return leave no trace in the
    // list.
    const std::vector<KeyboardObservedEvent> want = {ObservedText{"H"}, ObservedText{"i"}, ObservedText{"!"},
                                                     ObservedKey::Backspace, ObservedKey::Left};
    EXPECT_EQ(got, want);
    tap_->stop_keyboard_observation();
    // A plain A would be reported as text if the observer were still attached.
    press(0x00);
    EXPECT_FALSE(rx.try_recv());
}

TEST_F(TapTest, SilentModeForTheFrontmostApplicationLetsKeysPass) {
    add("dictate", "Alt+Space", true);
    foreground_app::macos::set_frontmost_identifier("com.apple.TextEdit");
    // The spaces around the identifier are deliberate: a padded list entry still has to match the
    // frontmost application.
    silent_mode::set_state(true, {" com.apple.TextEdit "});
    EXPECT_EQ(press(kb::kVkSpace, {kb::kVkOption}), (std::pair{false, false}));
    EXPECT_TRUE(drain().empty());
    // Only the frontmost application changes here. Silent mode stays on with the same list, so the
    // hotkey working again shows that the decision follows the current application and is not
    // fixed when the mode is set.
    foreground_app::macos::set_frontmost_identifier("com.apple.finder");
    EXPECT_EQ(press(kb::kVkSpace, {kb::kVkOption}), (std::pair{true, true}));
    EXPECT_EQ(drain().size(), 2u);
}

TEST_F(TapTest, DisabledByTheSystemIsReenabledAndLogged) {
    testing::internal::CaptureStderr();
    // The result is the number of taps that were disabled, here the one started by the fixture.
    EXPECT_EQ(world().keyboard().disable_taps(kb::EventType::TapDisabledByUserInput), 1u);
    // Polls for up to one second (200 times 5 ms), because the tap may handle the notice after
    // disable_taps has returned.
    for (int i = 0; i < 200 && tap_->disable_count() == 0; ++i) std::this_thread::sleep_for(5ms);
    // The counter can change before the log line is written, so the test waits a little longer
    // before it reads the captured output.
    std::this_thread::sleep_for(20ms);
    const std::string err = kiv::test::captured_stderr();
    EXPECT_EQ(tap_->disable_count(), 1u);
    EXPECT_NE(err.find("[kiv-runtime][hotkey] CGEventTap disabled by macOS (TapDisabledByUserInput); re-enabled=true "
                       "count=1"),
              std::string::npos)
        << err;
    // The log claims that the tap was re-enabled; a hotkey that is swallowed again confirms it.
    add("dictate", "Alt+Space", true);
    EXPECT_EQ(press(kb::kVkSpace, {kb::kVkOption}), (std::pair{true, true}));
}

TEST_F(TapTest, StoppedTapPassesEverythingAndGoesAway) {
    add("dictate", "Alt+Space", true);
    tap_->stop();
    // A second stop must be harmless.
    tap_->stop();
    // The tap may disappear some time after stop returns, so this waits for up to one second.
    for (int i = 0; i < 200 && world().keyboard().tap_count() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(world().keyboard().tap_count(), 0u);
    // The hotkey is still in the registry. The keys pass because no tap is left to look it up.
    EXPECT_EQ(press(kb::kVkSpace, {kb::kVkOption}), (std::pair{false, false}));
    EXPECT_TRUE(drain().empty());
}

// Does not use the fixture, since its SetUp requires a tap that starts successfully.
TEST(TapStart, FailuresAnswerTheirTextAndLeaveNoTap) {
    using platform::sim::KeyboardFailure;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    // The messages are compared in full, so changing any of these texts in the tap code means
    // changing it here too.
    const Case cases[] = {
        {"no Accessibility", [] { world().accessibility().set_trusted(false); },
         "无法创建 CGEventTap。请在「系统设置 → 隐私与安全性 → 辅助功能」中授予 Kiven 访问权限。"},
        {"no run-loop source", [] { world().keyboard().set_failure(KeyboardFailure::TapSource, true); },
         "Failed to create CFRunLoop source."},
        {"not enabled", [] { world().keyboard().set_failure(KeyboardFailure::TapEnable, true); },
         "Failed to enable CGEventTap; check Accessibility permission."},
    };
    for (const auto& c : cases) {
        // Also clears the failure set up by the previous case; otherwise the cases would pile up
        // and an earlier failure could hide the one being tested.
        world().reset();
        c.arrange();
        auto registry = std::make_shared<Mutex<Registry>>(std::in_place);
        auto [tx, rx] = rt::mpsc::unbounded_channel<HotkeyEvent>();
        auto tap = start_unified_tap(registry, std::move(tx));
        ASSERT_FALSE(tap) << c.name;
        EXPECT_EQ(tap.error(), c.error) << c.name;
        // A failure after the tap was created must still remove it, so the count is checked for
        // each stage.
        EXPECT_EQ(world().keyboard().tap_count(), 0u) << c.name;
    }
    // Leaves the shared world without the last failure for the tests that follow.
    world().reset();
}

}  // namespace
}  // namespace kiv::hotkey
