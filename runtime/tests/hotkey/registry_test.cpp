/*
 * Feeds hand-made key events straight into the hotkey registry and compares its answer to each
 * one: the events fired, a duplicate modifier change if one is reported, and whether the key is
 * swallowed. Small builders create the events with chosen timestamps, and each answer is flattened
 * into a printable value, so a whole key sequence can be written as a table. The registry carries
 * state from one event to the next, namely held hotkeys with their press times, swallow marks on
 * key codes and the modifiers known to be down. The order of the steps therefore matters, and
 * tests start from a fresh registry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotkey/registry.hpp"

namespace kiv::hotkey {
namespace {

using M = Modifiers;

constexpr uint32_t kCodeA = 0x00;
constexpr uint32_t kCodeSpace = 0x31;
constexpr uint32_t kCodeUp = 0x7E;

// The time is in milliseconds, as release durations are the difference between two of these
// values. It defaults to 0 for tests that do not look at durations.
KeyEvent down(uint32_t code, std::optional<KeyCode> key, uint32_t mods, uint64_t t = 0) {
    return KeyEvent{KeyDown{code, key, false}, t, M{mods}};
}
// Differs from down() only in the auto-repeat flag, which decides whether the event may start a
// new press.
KeyEvent repeat(uint32_t code, std::optional<KeyCode> key, uint32_t mods, uint64_t t = 0) {
    return KeyEvent{KeyDown{code, key, true}, t, M{mods}};
}
// A key-up carries neither a key name nor modifiers here, so the registry has to find the matching
// press by key code alone.
KeyEvent up(uint32_t code, uint64_t t = 0) { return KeyEvent{KeyUp{code}, t, M{}}; }
KeyEvent flags(BareHotkey b, bool pressed, uint64_t t = 0) { return KeyEvent{FlagsChanged{b, pressed}, t, M{}}; }

// An action in a comparable form: the events' diagnostic forms, then the ignored pair and the swallow flag.
struct Seen {
    std::vector<std::string> events;
    std::string ignored;
    bool swallow;
    friend bool operator==(const Seen&, const Seen&) = default;
    // Lets a failed comparison print both answers in readable form.
    friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
        os << "{";
        for (const auto& e : s.events) os << e << "; ";
        return os << "ignored=" << s.ignored << " swallow=" << s.swallow << "}";
    }
};

// A missing ignored pair becomes an empty string; a present one becomes the key name and its
// direction, such as "RightOption down".
Seen seen(const TapAction& a) {
    Seen s{{}, "", a.swallow};
    for (const auto& e : a.events) s.events.push_back(debug_string(e));
    if (a.ignored) s.ignored = std::string(bare_name(a.ignored->first)) + (a.ignored->second ? " down" : " up");
    return s;
}

// Builds the expected text without escaping, so it suits only ids that contain no quotes or
// backslashes. The same holds for released().
std::string pressed(const char* id) { return std::string("Pressed { id: \"") + id + "\" }"; }
std::string released(const char* id, uint64_t ms) {
    return std::string("Released { id: \"") + id + "\", duration_ms: " + std::to_string(ms) + " }";
}

TEST(HotkeyRegistry, DiagnosticForms) {
    EXPECT_EQ(debug_string(KeyEventKind{FlagsChanged{BareHotkey::RightOption, true}}),
              "FlagsChanged { bare_key: RightOption, pressed: true }");
    EXPECT_EQ(debug_string(KeyEventKind{KeyDown{29, KeyCode::Digit0, false}}),
              "KeyDown { keycode: 29, key: Some(Digit0), autorepeat: false }");
    // A key without a name prints as None, and one with a name is wrapped in Some(...).
    EXPECT_EQ(debug_string(KeyEventKind{KeyDown{200, std::nullopt, true}}),
              "KeyDown { keycode: 200, key: None, autorepeat: true }");
    EXPECT_EQ(debug_string(KeyEventKind{KeyUp{7}}), "KeyUp { keycode: 7 }");
    EXPECT_EQ(debug_string(HotkeyEvent{HotkeyPressed{"dictate"}}), "Pressed { id: \"dictate\" }");
    // A quote inside the id is escaped, so the printed form stays unambiguous.
    EXPECT_EQ(debug_string(HotkeyEvent{HotkeyReleased{"a\"b", 12}}), "Released { id: \"a\\\"b\", duration_ms: 12 }");
    EXPECT_EQ(debug_string(TriggerKeycode{49}), "TriggerKeycode(49)");
}

// One registry, a scripted sequence of key events, the expected answer to each.
struct Step {
    KeyEvent event;
    Seen want;
};

// The steps share one registry and depend on each other. A mismatch does not stop the script, so
// the first failing step is the one to look at; later ones may only be consequences.
void run(Registry& r, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(seen(r.process_event(steps[i].event)), steps[i].want)
            << "step " << i << ": " << debug_string(steps[i].event.kind);
}

TEST(HotkeyRegistry, SwallowingCombinationDownRepeatUp) {
    Registry r;
    r.register_hotkey("dictate", HotkeySpec::combination(KeyCode::Space, M{M::kAlt}), true);
    // The duration counts from the first press: 400 - 100 = 300, whatever happened at 150, 160 and
    // 170. While the hotkey is held, its repeats stay swallowed even after Alt is gone. After the
    // release, a repeat cannot start a new press, so the one at 410 passes.
    run(r, {
               {down(kCodeSpace, KeyCode::Space, M::kAlt, 100), {{pressed("dictate")}, "", true}},
               {repeat(kCodeSpace, KeyCode::Space, M::kAlt, 150), {{}, "", true}},
               {repeat(kCodeSpace, KeyCode::Space, 0, 160), {{}, "", true}},
               // a second non-repeat key-down while held: no second press, still swallowed
               {down(kCodeSpace, KeyCode::Space, M::kAlt, 170), {{}, "", true}},
               {up(kCodeSpace, 400), {{released("dictate", 300)}, "", true}},
               // once released, the key is free again
               {repeat(kCodeSpace, KeyCode::Space, M::kAlt, 410), {{}, "", false}},
               {up(kCodeSpace, 420), {{}, "", false}},
           });
}

TEST(HotkeyRegistry, NonSwallowingCombinationPassesEverything) {
    Registry r;
    r.register_hotkey("x", HotkeySpec::combination(KeyCode::Space, M{M::kAlt}), false);
    // Press and release are still reported, 30 - 10 = 20 ms apart, but the application receives
    // the keys as well.
    run(r, {
               {down(kCodeSpace, KeyCode::Space, M::kAlt, 10), {{pressed("x")}, "", false}},
               {repeat(kCodeSpace, KeyCode::Space, M::kAlt, 20), {{}, "", false}},
               {up(kCodeSpace, 30), {{released("x", 20)}, "", false}},
           });
}

TEST(HotkeyRegistry, ModifiersMustMatchExactly) {
    Registry r;
    r.register_hotkey("alt-a", HotkeySpec::combination(KeyCode::A, M{M::kAlt}), true);
    r.register_hotkey("plain-f13", HotkeySpec::combination(KeyCode::F13), true);
    r.register_hotkey("cmd-a", HotkeySpec::combination(KeyCode::A, M{M::kCommandOrControl}), false);
    const Seen nothing{{}, "", false};
    // An extra modifier prevents a match just as a missing one does: Shift on top of Alt, Control
    // on top of Command, or Fn with a hotkey that has no modifiers. The step at the end that fires
    // cmd-a also shows that its own swallow setting applies, not that of alt-a on the same key.
    run(r, {
               {down(kCodeA, KeyCode::A, M::kAlt | M::kShift), nothing},
               {up(kCodeA), nothing},
               {down(kCodeA, KeyCode::A, M::kControl), nothing},  // physical Control never matches Command
               {up(kCodeA), nothing},
               {down(kCodeA, KeyCode::A, M::kCommandOrControl | M::kControl), nothing},
               {up(kCodeA), nothing},
               {down(0x69, KeyCode::F13, M::kFn), nothing},
               {up(0x69), nothing},
               {down(0x69, KeyCode::F13, 0), {{pressed("plain-f13")}, "", true}},
               {up(0x69), {{released("plain-f13", 0)}, "", true}},
               {down(kCodeA, KeyCode::A, M::kCommandOrControl), {{pressed("cmd-a")}, "", false}},
               {up(kCodeA), {{released("cmd-a", 0)}, "", false}},
           });
}

TEST(HotkeyRegistry, SameCombinationTwiceFiresInIdOrder) {
    Registry r;
    // Registration order differs from byte order; "B" < "a" in byte order.
    r.register_hotkey("a", HotkeySpec::combination(KeyCode::Up, M{M::kFn}), false);
    // Only this entry swallows, and that is enough to swallow the key for both hotkeys.
    r.register_hotkey("B", HotkeySpec::combination(KeyCode::Up, M{M::kFn}), true);
    // Both entries fire for one key event, on press and on release, each lasting 9 - 5 = 4 ms.
    run(r, {
               {down(kCodeUp, KeyCode::Up, M::kFn, 5), {{pressed("B"), pressed("a")}, "", true}},
               {up(kCodeUp, 9), {{released("B", 4), released("a", 4)}, "", true}},
           });
}

TEST(HotkeyRegistry, KeysWithoutNameProduceNothing) {
    Registry r;
    r.register_hotkey("x", HotkeySpec::combination(KeyCode::A), true);
    // Key code 200 has no name, so there is nothing that a combination could be compared with.
    run(r, {
               {down(200, std::nullopt, 0), {{}, "", false}},
               {repeat(200, std::nullopt, 0), {{}, "", false}},
               {up(200), {{}, "", false}},
           });
}

TEST(HotkeyRegistry, UnregisteredWhileHeldStillSwallowsItsKeyUp) {
    Registry r;
    r.register_hotkey("x", HotkeySpec::combination(KeyCode::A, M{M::kAlt}), true);
    EXPECT_EQ(seen(r.process_event(down(kCodeA, KeyCode::A, M::kAlt))), (Seen{{pressed("x")}, "", true}));
    // The first call removes the entry; the second finds nothing and says so.
    EXPECT_TRUE(r.unregister("x"));
    EXPECT_FALSE(r.unregister("x"));
    // The swallow mark belongs to the key code and outlives the entry. The application did not get
    // the key-down, so it must not get a lone repeat or key-up either. No release is reported,
    // because the hotkey no longer exists.
    EXPECT_EQ(seen(r.process_event(repeat(kCodeA, KeyCode::A, M::kAlt))), (Seen{{}, "", true}));
    EXPECT_EQ(seen(r.process_event(up(kCodeA))), (Seen{{}, "", true}));
    // The first key-up used up the mark, so another one passes.
    EXPECT_EQ(seen(r.process_event(up(kCodeA))), (Seen{{}, "", false}));
}

TEST(HotkeyRegistry, ReplacedWhileHeldDropsHeldStateButKeepsSwallowMark) {
    Registry r;
    r.register_hotkey("x", HotkeySpec::combination(KeyCode::A, M{M::kAlt}), true);
    r.process_event(down(kCodeA, KeyCode::A, M::kAlt, 10));
    // The same id replaces the entry instead of adding a second one, and the new entry does not
    // inherit the press in progress.
    r.register_hotkey("x", HotkeySpec::combination(KeyCode::A, M{M::kAlt}), false);
    EXPECT_EQ(r.size(), 1u);
    // No release is reported for the old press, yet the key-up is swallowed although the new entry
    // does not swallow: the mark was set when the key went down.
    EXPECT_EQ(seen(r.process_event(up(kCodeA, 50))), (Seen{{}, "", true}));
    // The new registration works on its own afterwards.
    EXPECT_EQ(seen(r.process_event(down(kCodeA, KeyCode::A, M::kAlt, 60))), (Seen{{pressed("x")}, "", false}));
}

TEST(HotkeyRegistry, ClearKeepsSwallowMarksAndForgetsModifiers) {
    Registry r;
    r.register_hotkey("x", HotkeySpec::combination(KeyCode::A), true);
    r.register_hotkey("fn", HotkeySpec::bare(BareHotkey::Fn), false);
    r.process_event(down(kCodeA, KeyCode::A, 0));
    r.process_event(flags(BareHotkey::Fn, true));
    // Removes the entries and the record of held modifiers, but not the swallow mark on A, whose
    // key-up is still to come.
    r.clear();
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(seen(r.process_event(up(kCodeA))), (Seen{{}, "", true}));
    // Fn was forgotten as down: a fresh press after re-registering is a press, not a duplicate.
    r.register_hotkey("fn", HotkeySpec::bare(BareHotkey::Fn), false);
    // If the registry still took Fn as down, this press would count as a duplicate and fire
    // nothing.
    EXPECT_EQ(seen(r.process_event(flags(BareHotkey::Fn, true, 7))), (Seen{{pressed("fn")}, "", false}));
}

TEST(HotkeyRegistry, FreshKeyDownEndsEarlierSwallowMark) {
    Registry r;
    r.register_hotkey("x", HotkeySpec::combination(KeyCode::A), true);
    r.process_event(down(kCodeA, KeyCode::A, 0));
    r.unregister("x");
    // The key-up was lost; the next plain press of the same key is not swallowed, nor its key-up.
    EXPECT_EQ(seen(r.process_event(down(kCodeA, KeyCode::A, M::kShift))), (Seen{{}, "", false}));
    // The fresh key-down above passed to the application and cleared the old mark, so its key-up
    // has to pass too.
    EXPECT_EQ(seen(r.process_event(up(kCodeA))), (Seen{{}, "", false}));
}

TEST(HotkeyRegistry, ReleaseDurationIsZeroWhenClockRunsBackwards) {
    Registry r;
    r.register_hotkey("x", HotkeySpec::combination(KeyCode::A), false);
    r.register_hotkey("y", HotkeySpec::bare(BareHotkey::LeftShift), false);
    r.process_event(down(kCodeA, KeyCode::A, 0, 500));
    // 400 - 500 would wrap to a huge number in unsigned arithmetic; the duration is held at 0
    // instead. The bare modifier below gets the same treatment for 900 and 899.
    EXPECT_EQ(seen(r.process_event(up(kCodeA, 400))), (Seen{{released("x", 0)}, "", false}));
    r.process_event(flags(BareHotkey::LeftShift, true, 900));
    EXPECT_EQ(seen(r.process_event(flags(BareHotkey::LeftShift, false, 899))), (Seen{{released("y", 0)}, "", false}));
}

TEST(HotkeyRegistry, BareModifierPressRepeatRelease) {
    Registry r;
    r.register_hotkey("ropt", HotkeySpec::bare(BareHotkey::RightOption), true);
    // A second press without a release in between fires nothing and is reported as ignored, but
    // stays swallowed while the hotkey is held. A second release is also reported as ignored, yet
    // it passes. The left Option key has no entry, so it neither fires nor ends the press of the
    // right one, which lasts 40 - 10 = 30 ms.
    run(r, {
               {flags(BareHotkey::RightOption, true, 10), {{pressed("ropt")}, "", true}},
               {flags(BareHotkey::RightOption, true, 20), {{}, "RightOption down", true}},
               {flags(BareHotkey::LeftOption, true, 25), {{}, "", false}},
               {flags(BareHotkey::RightOption, false, 40), {{released("ropt", 30)}, "", true}},
               {flags(BareHotkey::RightOption, false, 50), {{}, "RightOption up", false}},
               {flags(BareHotkey::LeftOption, false, 55), {{}, "", false}},
           });
}

TEST(HotkeyRegistry, DuplicateModifierEventsWithoutBareEntryAreNotReported) {
    Registry r;
    r.register_hotkey("x", HotkeySpec::combination(KeyCode::A, M{M::kShift}), true);
    // Repeated changes are reported as ignored only when the modifier has a bare entry of its own.
    // Being part of a combination, as Shift is here, does not count.
    run(r, {
               {flags(BareHotkey::LeftShift, true), {{}, "", false}},
               {flags(BareHotkey::LeftShift, true), {{}, "", false}},
               {flags(BareHotkey::LeftShift, false), {{}, "", false}},
               {flags(BareHotkey::LeftShift, false), {{}, "", false}},
           });
}

TEST(HotkeyRegistry, BareRegisteredWhileHeldGetsZeroReleaseOnly) {
    Registry r;
    // Modifiers are tracked even when no hotkey uses them, so the registry already knows that this
    // one is down when the entry arrives.
    r.process_event(flags(BareHotkey::LeftCommand, true, 100));
    r.register_hotkey("lcmd", HotkeySpec::bare(BareHotkey::LeftCommand), false);
    // The release is reported although no press was. The entry has no start time, so the duration
    // is 0 and not the 200 ms between the two events.
    EXPECT_EQ(seen(r.process_event(flags(BareHotkey::LeftCommand, false, 300))),
              (Seen{{released("lcmd", 0)}, "", false}));
}

TEST(HotkeyRegistry, CombinationRegisteredWhileHeldGetsNothingForThatPress) {
    Registry r;
    r.process_event(down(kCodeA, KeyCode::A, 0));
    // Unlike a bare modifier, a combination starts only on a fresh key-down. The repeat cannot
    // start it, and the key-up then finds no held press to end.
    r.register_hotkey("x", HotkeySpec::combination(KeyCode::A), true);
    EXPECT_EQ(seen(r.process_event(repeat(kCodeA, KeyCode::A, 0))), (Seen{{}, "", false}));
    EXPECT_EQ(seen(r.process_event(up(kCodeA))), (Seen{{}, "", false}));
}

TEST(HotkeyRegistry, BareAndCombinationNeverMatchTheSameEvent) {
    Registry r;
    r.register_hotkey("fn", HotkeySpec::bare(BareHotkey::Fn), false);
    r.register_hotkey("fn-space", HotkeySpec::combination(KeyCode::Space, M{M::kFn}), false);
    // Fn fires its own entry through the modifier change, while Fn+Space fires on the key-down
    // that has Fn among its modifiers. The two holds overlap and are timed separately: 8 - 5 = 3
    // and 10 - 0 = 10.
    run(r, {
               {flags(BareHotkey::Fn, true, 0), {{pressed("fn")}, "", false}},
               {down(kCodeSpace, KeyCode::Space, M::kFn, 5), {{pressed("fn-space")}, "", false}},
               {up(kCodeSpace, 8), {{released("fn-space", 3)}, "", false}},
               {flags(BareHotkey::Fn, false, 10), {{released("fn", 10)}, "", false}},
           });
}

TEST(HotkeyRegistry, FnRule) {
    struct Case {
        const char* name;
        HotkeySpec spec;
        bool swallow;
        bool fn_press_swallowed;
    };
    // Pressing Fn is swallowed when a swallowing entry is the bare Fn key or has Fn among its
    // modifiers, even next to Alt. A combination that does not swallow leaves Fn alone, and so do
    // swallowing entries that do not involve it.
    const Case cases[] = {
        {"swallowing Fn+Space", HotkeySpec::combination(KeyCode::Space, M{M::kFn}), true, true},
        {"non-swallowing Fn+Space", HotkeySpec::combination(KeyCode::Space, M{M::kFn}), false, false},
        {"swallowing Alt+Fn+Up", HotkeySpec::combination(KeyCode::Up, M{M::kAlt | M::kFn}), true, true},
        {"swallowing Alt+Space", HotkeySpec::combination(KeyCode::Space, M{M::kAlt}), true, false},
        {"swallowing bare Fn", HotkeySpec::bare(BareHotkey::Fn), true, true},
        {"swallowing bare LeftShift", HotkeySpec::bare(BareHotkey::LeftShift), true, false},
    };
    for (const auto& c : cases) {
        // A new registry for each case, so that neither the entry nor the state of Fn carries
        // over.
        Registry r;
        r.register_hotkey("h", c.spec, c.swallow);
        EXPECT_EQ(r.process_event(flags(BareHotkey::Fn, true)).swallow, c.fn_press_swallowed) << c.name;
        // Only presses: the release of Fn passes unless a bare Fn entry swallows it.
        EXPECT_EQ(r.process_event(flags(BareHotkey::Fn, false)).swallow,
                  c.swallow && c.spec == HotkeySpec::bare(BareHotkey::Fn))
            << c.name;
    }
}

TEST(HotkeyRegistry, FnRuleDoesNotApplyToRepeatedFnPress) {
    Registry r;
    r.register_hotkey("h", HotkeySpec::combination(KeyCode::Space, M{M::kFn}), true);
    EXPECT_TRUE(r.process_event(flags(BareHotkey::Fn, true)).swallow);
    // Fn is already known to be down, so this is a duplicate and passes. It is not reported as
    // ignored either, because there is no bare Fn entry.
    EXPECT_EQ(seen(r.process_event(flags(BareHotkey::Fn, true))), (Seen{{}, "", false}));
}

TEST(HotkeyRegistry, AutoRepeatSwallowedThroughHeldTrigger) {
    // A fresh key-down of the held key with other modifiers clears the swallow mark without matching;
    // the entry still holds the key code as its trigger, which keeps the repeats and the key-up swallowed.
    Registry r;
    r.register_hotkey("x", HotkeySpec::combination(KeyCode::A, M{M::kAlt}), true);
    // The key-down at 5 lacks Alt and passes. The press from time 0 is nevertheless still open, so
    // the release reports 20 - 0 = 20 ms.
    run(r, {
               {down(kCodeA, KeyCode::A, M::kAlt, 0), {{pressed("x")}, "", true}},
               {down(kCodeA, KeyCode::A, 0, 5), {{}, "", false}},
               {repeat(kCodeA, KeyCode::A, 0, 10), {{}, "", true}},
               {up(kCodeA, 20), {{released("x", 20)}, "", true}},
           });
}

}  // namespace
}  // namespace kiv::hotkey
