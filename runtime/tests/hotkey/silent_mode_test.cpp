/*
 * Tests silent mode by itself, then the log text for a dispatch, and finally the dispatch step
 * that joins both to the hotkey registry. In that step a key event goes through the registry to
 * become a TapAction, silent mode strips events and the swallow flag from it, and what remains
 * reaches the sinks while the result says whether the key is swallowed. SilentMode remembers which
 * ids had their press silenced, so the order of calls matters and a press must be fed before its
 * release. One test uses the process-wide instance and leaves it disabled; the others build their
 * own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hotkey/diag.hpp"
#include "hotkey/registry.hpp"
#include "hotkey/silent_mode.hpp"

namespace kiv::hotkey {
namespace {

using silent_mode::SilentMode;

// Builds by hand what the registry would return, so the filter and the log text can be tested
// without key events. The optional pair holds a bare hotkey and whether it went down, for a change
// that was ignored.
TapAction action_of(std::vector<HotkeyEvent> events, bool swallow,
                    std::optional<std::pair<BareHotkey, bool>> ignored = std::nullopt) {
    return TapAction{std::move(events), ignored, swallow};
}

// Turns events into their debug strings, so that a failed comparison prints readable text and
// covers id and duration at once.
std::vector<std::string> forms(const TapAction& a) {
    std::vector<std::string> out;
    for (const auto& e : a.events) out.push_back(debug_string(e));
    return out;
}

// A frontmost application the test can switch; counts how often it was asked.
struct Front {
    // Empty optional means that no frontmost application is known, which differs from a known but
    // blank identifier.
    std::optional<std::string> id;
    int asked = 0;
    silent_mode::FrontmostLookup lookup() {
        // The lookup keeps a pointer to this object and reads id at each call. Changing id later
        // therefore affects a lookup already handed out, and the object must stay in place for as
        // long as the lookup is used.
        return [this] {
            ++asked;
            return id;
        };
    }
};

TEST(HotkeySilentMode, SilencedOnlyForListedFrontmostApplication) {
    struct Case {
        const char* name;
        bool enabled;
        std::vector<std::string> identifiers;
        std::optional<std::string> front;
        bool silenced;
    };
    // Both the listed identifiers and the frontmost one are trimmed before an exact,
    // case-sensitive comparison. Blank entries never match: with {"", "  "} in the list and a
    // frontmost of "", nothing is silenced.
    const Case cases[] = {
        {"listed", true, {"com.apple.Terminal"}, "com.apple.Terminal", true},
        {"listed after trimming both sides", true, {"  com.apple.Terminal\t"}, " com.apple.Terminal\n", true},
        {"pid identifier", true, {"pid-42"}, "pid-42", true},
        {"disabled", false, {"com.apple.Terminal"}, "com.apple.Terminal", false},
        {"empty list", true, {}, "com.apple.Terminal", false},
        {"only blank identifiers", true, {"", "  "}, "", false},
        {"letter case differs", true, {"com.apple.terminal"}, "com.apple.Terminal", false},
        {"not listed", true, {"com.apple.Terminal"}, "com.apple.Safari", false},
        {"no frontmost known", true, {"com.apple.Terminal"}, std::nullopt, false},
        {"blank frontmost", true, {"com.apple.Terminal"}, "   ", false},
    };
    for (const auto& c : cases) {
        // A new instance for each row keeps the list of one case out of the next.
        SilentMode sm;
        sm.set_state(c.enabled, c.identifiers);
        Front front{c.front};
        EXPECT_EQ(sm.is_silenced(front.lookup()), c.silenced) << c.name;
    }
}

// The lookup is skipped whenever its answer could not matter, that is while silent mode is
// disabled or its list is empty. The counter stays at 0 through all three such states and reaches
// 1 only when both conditions hold.
TEST(HotkeySilentMode, FrontmostNotAskedWhileSilentModeCannotApply) {
    SilentMode sm;
    Front front{"x"};
    EXPECT_FALSE(sm.is_silenced(front.lookup()));
    sm.set_state(true, {});
    EXPECT_FALSE(sm.is_silenced(front.lookup()));
    sm.set_state(false, {"x"});
    EXPECT_FALSE(sm.is_silenced(front.lookup()));
    EXPECT_EQ(front.asked, 0);
    sm.set_state(true, {"x"});
    EXPECT_TRUE(sm.is_silenced(front.lookup()));
    EXPECT_EQ(front.asked, 1);
}

// The second argument of apply_filter says whether silent mode applies at the moment of this
// event. What happened to the press is remembered by id, so a release follows the fate of its
// press and not the application now in front.
TEST(HotkeySilentMode, SilencedPressStaysSilentUntilItsRelease) {
    SilentMode sm;
    // Pressed while silenced: dropped and never swallowed.
    auto a = sm.apply_filter(action_of({HotkeyPressed{"d"}}, true), true);
    EXPECT_TRUE(a.events.empty());
    EXPECT_FALSE(a.swallow);
    // Released after switching to an unsilenced application: still dropped, but the swallow stays.
    a = sm.apply_filter(action_of({HotkeyReleased{"d", 30}}, true), false);
    EXPECT_TRUE(a.events.empty());
    // Events and swallow are decided separately: the event goes because the press was silenced,
    // the swallow stays because this moment is not silenced.
    EXPECT_TRUE(a.swallow);
    // The suppression was used up: the next cycle is reported.
    a = sm.apply_filter(action_of({HotkeyPressed{"d"}}, false), false);
    EXPECT_EQ(forms(a), std::vector<std::string>{"Pressed { id: \"d\" }"});
    a = sm.apply_filter(action_of({HotkeyReleased{"d", 5}}, false), false);
    EXPECT_EQ(forms(a), std::vector<std::string>{"Released { id: \"d\", duration_ms: 5 }"});
}

// The opposite switch: a press that was reported must get its release, or a listener would take
// the hotkey as still held. The swallow is dropped all the same, because the application now in
// front is silenced and should receive the key.
TEST(HotkeySilentMode, ReportedPressIsReleasedEvenWhenSilencedMeanwhile) {
    SilentMode sm;
    auto a = sm.apply_filter(action_of({HotkeyPressed{"d"}}, true), false);
    EXPECT_EQ(forms(a).size(), 1u);
    a = sm.apply_filter(action_of({HotkeyReleased{"d", 9}}, true), true);
    EXPECT_EQ(forms(a), std::vector<std::string>{"Released { id: \"d\", duration_ms: 9 }"});
    EXPECT_FALSE(a.swallow);
}

TEST(HotkeySilentMode, UnsilencedPressClearsStaleSuppression) {
    // A press silenced, then its release never seen (hotkey removed while held). A later reported press of
    // the same id must get its release reported.
    SilentMode sm;
    // Called only for its effect: it marks "d" as silenced, with no release to use up the mark.
    sm.apply_filter(action_of({HotkeyPressed{"d"}}, false), true);
    auto a = sm.apply_filter(action_of({HotkeyPressed{"d"}}, false), false);
    EXPECT_EQ(forms(a), std::vector<std::string>{"Pressed { id: \"d\" }"});
    // Had the mark survived the reported press, this release would be lost and the press left
    // without an end.
    a = sm.apply_filter(action_of({HotkeyReleased{"d", 1}}, false), false);
    EXPECT_EQ(forms(a), std::vector<std::string>{"Released { id: \"d\", duration_ms: 1 }"});
}

TEST(HotkeySilentMode, FilterKeepsOrderAndIgnoredPair) {
    SilentMode sm;
    // Silences the press of "b" alone, so of the three releases below only that one is removed.
    // "a" and "c" have no recorded press and pass through in their original order.
    sm.apply_filter(action_of({HotkeyPressed{"b"}}, false), true);
    auto a = sm.apply_filter(action_of({HotkeyReleased{"a", 1}, HotkeyReleased{"b", 2}, HotkeyReleased{"c", 3}}, false,
                                       std::pair{BareHotkey::Fn, true}),
                             false);
    EXPECT_EQ(forms(a), (std::vector<std::string>{"Released { id: \"a\", duration_ms: 1 }",
                                                  "Released { id: \"c\", duration_ms: 3 }"}));
    // The ignored pair is not an event, so the filter hands it on unchanged.
    ASSERT_TRUE(a.ignored);
    EXPECT_EQ(a.ignored->first, BareHotkey::Fn);
    EXPECT_TRUE(a.ignored->second);
}

TEST(HotkeySilentMode, UpdateGivesRuntimeLogEvent) {
    SilentMode sm;
    // update stores the new state and returns the log event for the caller to send. The count is
    // taken after blank entries are dropped but without merging the two spellings of the same
    // identifier, so three entries give 2.
    auto ev = sm.update(true, {"com.apple.Terminal", "  com.apple.Terminal ", ""});
    EXPECT_EQ(ev.dump(),
              R"({"event":"runtime-log","level":"info","message":"silent mode updated: enabled=true identifiers=2"})");
    // Confirms that the state took effect and that the event was not merely built.
    Front front{"com.apple.Terminal"};
    EXPECT_TRUE(sm.is_silenced(front.lookup()));
    ev = sm.update(false, {});
    EXPECT_EQ(ev["message"], "silent mode updated: enabled=false identifiers=0");
    EXPECT_FALSE(sm.is_silenced(front.lookup()));
}

// The first check holds only if no earlier test in the same process left silent mode enabled, so
// any test that enables the shared instance must disable it again.
TEST(HotkeySilentMode, ProcessWideStateStartsDisabled) {
    Front front{"com.apple.Terminal"};
    EXPECT_FALSE(silent_mode::is_silenced(front.lookup()));
    silent_mode::set_state(true, {"com.apple.Terminal"});
    EXPECT_TRUE(silent_mode::is_silenced(front.lookup()));
    auto a = silent_mode::global().apply_filter(action_of({HotkeyPressed{"g"}}, true), true);
    EXPECT_TRUE(a.events.empty());
    // The release also uses up the mark for "g", so the shared filter carries nothing over to
    // later tests.
    a = silent_mode::global().apply_filter(action_of({HotkeyReleased{"g", 1}}, true), false);
    EXPECT_TRUE(a.events.empty());
    silent_mode::set_state(false, {});
    EXPECT_FALSE(silent_mode::is_silenced(front.lookup()));
}

// The log text compares the raw action with the filtered one and marks as silenced each event that
// the filtered one lacks. Whole events are compared: a 5 ms release does not match a 6 ms one with
// the same id, so it counts as silenced. Hardware text is appended after a bar, but does not cause
// a line on its own.
TEST(HotkeyDiag, DescribeDispatch) {
    struct Case {
        const char* name;
        TapAction action;
        TapAction filtered;
        std::string hardware;
        // No value means that nothing is logged, as when an action has neither events nor an
        // ignored pair.
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"nothing to say", action_of({}, true), action_of({}, true), "Fn down hw=down", std::nullopt},
        {"press", action_of({HotkeyPressed{"dictate"}}, true), action_of({HotkeyPressed{"dictate"}}, true), "",
         "[kiv-runtime][hotkey] pressed dictate"},
        {"silenced press", action_of({HotkeyPressed{"dictate"}}, true), action_of({}, false), "",
         "[kiv-runtime][hotkey] pressed dictate (silenced)"},
        {"two releases, one silenced, with hardware text",
         action_of({HotkeyReleased{"a", 120}, HotkeyReleased{"b", 120}}, false),
         action_of({HotkeyReleased{"b", 120}}, false), "RightOption up hw=up",
         "[kiv-runtime][hotkey] released a 120ms (silenced), released b 120ms | RightOption up hw=up"},
        {"release with other duration counts as silenced", action_of({HotkeyReleased{"a", 5}}, false),
         action_of({HotkeyReleased{"a", 6}}, false), "", "[kiv-runtime][hotkey] released a 5ms (silenced)"},
        {"ignored duplicate press", action_of({}, true, std::pair{BareHotkey::Fn, true}),
         action_of({}, true, std::pair{BareHotkey::Fn, true}), "Fn down hw=down",
         "[kiv-runtime][hotkey] ignored duplicate Fn down | Fn down hw=down"},
        {"ignored release", action_of({}, false, std::pair{BareHotkey::LeftControl, false}),
         action_of({}, false, std::pair{BareHotkey::LeftControl, false}), "",
         "[kiv-runtime][hotkey] ignored duplicate LeftControl up"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::describe_dispatch(c.action, c.filtered, c.hardware), c.line) << c.name;
}

// The registry step of the tap callback with every seam captured.
struct DispatchFixture : ::testing::Test {
    Mutex<Registry> registry;
    SilentMode silent;
    // Declared before sinks, because the initialiser of sinks calls front.lookup() and members are
    // built in declaration order.
    Front front{"com.example.editor"};
    std::vector<std::string> sent;
    std::vector<std::string> lines;
    // In order: where events go, how the frontmost application is found, where log lines go, and
    // the debug switch. The lambdas write into this fixture, so a test can inspect everything that
    // one dispatch caused.
    DispatchSinks sinks{
        [this](HotkeyEvent e) { sent.push_back(debug_string(e)); },
        front.lookup(),
        [this](std::string_view l) { lines.emplace_back(l); },
        false,
    };

    // Runs one key event through registry, filter and sinks, and returns whether the key is to be
    // swallowed. t is the event time in milliseconds, from which hold durations are computed.
    bool dispatch(KeyEventKind kind, uint64_t t, uint32_t mods = 0, std::string_view hw = "") {
        return dispatch_key_event(registry, silent, KeyEvent{kind, t, Modifiers{mods}}, hw, sinks);
    }
};

TEST_F(DispatchFixture, PressAndReleaseReachTheSinks) {
    // Modifiers{2} is the Alt bit, so the press below, sent with kAlt, matches.
    registry.lock()->register_hotkey("dictate", HotkeySpec::combination(KeyCode::Space, Modifiers{2}), true);
    EXPECT_TRUE(dispatch(KeyDown{0x31, KeyCode::Space, false}, 100, Modifiers::kAlt));
    // The release carries no modifiers and still ends the hotkey, so letting go of Alt first does
    // no harm. The duration is 350 - 100 = 250 ms.
    EXPECT_TRUE(dispatch(KeyUp{0x31}, 350));
    // An unregistered key is passed on, and leaves neither an event nor a log line in the lists
    // checked below.
    EXPECT_FALSE(dispatch(KeyDown{0x00, KeyCode::A, false}, 400));
    EXPECT_EQ(sent, (std::vector<std::string>{"Pressed { id: \"dictate\" }",
                                              "Released { id: \"dictate\", duration_ms: 250 }"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"[kiv-runtime][hotkey] pressed dictate",
                                               "[kiv-runtime][hotkey] released dictate 250ms"}));
}

TEST_F(DispatchFixture, SilencedApplicationGetsTheKeyAndNoEvents) {
    registry.lock()->register_hotkey("fn", HotkeySpec::bare(BareHotkey::Fn), true);
    silent.set_state(true, {"com.example.editor"});
    // The hotkey was registered with swallow, yet the result is false: the silenced application
    // gets the key.
    EXPECT_FALSE(dispatch(FlagsChanged{BareHotkey::Fn, true}, 10, 0, "Fn down hw=down"));
    // The stored lookup reads this field at each call, so the next dispatch already sees the new
    // application.
    front.id = "com.example.other";
    // The release is swallowed again but not reported, since its press was silenced. The log still
    // shows it with its duration, 60 - 10 = 50 ms.
    EXPECT_TRUE(dispatch(FlagsChanged{BareHotkey::Fn, false}, 60, 0, "Fn up hw=up"));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(lines, (std::vector<std::string>{"[kiv-runtime][hotkey] pressed fn (silenced) | Fn down hw=down",
                                               "[kiv-runtime][hotkey] released fn 50ms (silenced) | Fn up hw=up"}));
    // Back in an unsilenced application the hotkey is reported again.
    EXPECT_TRUE(dispatch(FlagsChanged{BareHotkey::Fn, true}, 100, 0, "Fn down hw=down"));
    // The single entry is the press at time 100; the silenced cycle before it added nothing.
    EXPECT_EQ(sent, std::vector<std::string>{"Pressed { id: \"fn\" }"});
}

TEST_F(DispatchFixture, DebugLineListsFilteredEvents) {
    registry.lock()->register_hotkey("a", HotkeySpec::combination(KeyCode::A), false);
    // Debug adds a second line to every dispatch, even when no hotkey matched, as the S key shows.
    // The ordinary line appears only for the match.
    sinks.debug = true;
    EXPECT_FALSE(dispatch(KeyDown{0x00, KeyCode::A, false}, 1));
    EXPECT_FALSE(dispatch(KeyDown{0x01, KeyCode::S, false}, 2));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[kiv-runtime][hotkey] pressed a",
                         "[hotkey-debug]   \u2192 action swallow=false silenced=false events=[Pressed { id: \"a\" }]",
                         "[hotkey-debug]   \u2192 action swallow=false silenced=false events=[]",
                     }));
}

// An exception thrown while the lock is held marks the mutex as poisoned. Dispatch must carry on
// with the registry regardless, or one failure would stop every hotkey for the rest of the
// process.
TEST_F(DispatchFixture, PoisonedRegistryIsStillUsed) {
    registry.lock()->register_hotkey("a", HotkeySpec::combination(KeyCode::A), true);
    try {
        // The guard has to be alive at the throw: the poisoning happens when unwinding destroys
        // it.
        auto g = registry.lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    // Makes sure that the set-up really poisoned the mutex; otherwise the dispatch below would
    // prove nothing.
    ASSERT_TRUE(registry.is_poisoned());
    EXPECT_TRUE(dispatch(KeyDown{0x00, KeyCode::A, false}, 1));
    EXPECT_EQ(sent, std::vector<std::string>{"Pressed { id: \"a\" }"});
}

}  // namespace
}  // namespace kiv::hotkey
