// Targeting over the simulated desktop: the active target, the target under a point, the secure-field
// probe, and focus restore through the script runner stand-in (the real child-process code runs it).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sim/script_runner.hpp"
#include "platform/sim/windows.hpp"
#include "platform/sim/world.hpp"
#include "support/display.hpp"
#include "targeting/macos.hpp"

#include "harness/runtime_process.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::targeting::macos {
namespace {

using namespace std::chrono_literals;
using platform::sim::script_runner_model;
using platform::sim::windows_model;
using platform::sim::world;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Base fixture for tests that change the simulated desktop. world() hands out state that outlives
// one test object, so it is reset before and after each test; a tree, latency or window list left
// behind would otherwise decide the next result.
class TargetingTest : public ::testing::Test {
protected:
    void SetUp() override { world().reset(); }
    void TearDown() override { world().reset(); }
    // Gives pid 4242, which these tests see as TextEdit, a focused AXTextField whose subrole
    // AXSecureTextField makes it a password field. The ASSERT leaves only this helper, so a caller
    // carries on after a rejected tree.
    void secure_editor() {
        ASSERT_TRUE(world().accessibility().set_tree(4242, json::parse(R"([{"role":"AXWindow","children":[
            {"role":"AXTextField","subrole":"AXSecureTextField","identifier":"pw","text":"hunter2","focused":true}]}])")));
    }
};

TEST_F(TargetingTest, ActiveTargetIsTheFrontmostEditor) {
    const auto t = get_active_target();
    EXPECT_EQ(t.bundle_id, "com.apple.TextEdit");
    EXPECT_EQ(t.process_name, "TextEdit");
    EXPECT_TRUE(t.is_editable);
    EXPECT_FALSE(t.is_secure_field);
    EXPECT_TRUE(t.selection_supported);
    EXPECT_TRUE(t.focus_token.starts_with("com.apple.TextEdit:")) << t.focus_token;
    // A token belongs to one look, not to the application: asked again 3 ms later, the same editor
    // must give a different one. Tests therefore compare only the part up to the colon.
    std::this_thread::sleep_for(3ms);
    EXPECT_NE(get_active_target().focus_token, t.focus_token);
}

// Being secure overrides the rest: the field has a text role, yet it must be neither editable nor
// selectable, and the separate probes must agree with the flags in the target.
TEST_F(TargetingTest, PasswordFieldIsSecureAndNotEditable) {
    secure_editor();
    const auto t = get_active_target();
    EXPECT_TRUE(t.is_secure_field);
    EXPECT_FALSE(t.is_editable);
    EXPECT_FALSE(t.selection_supported);
    EXPECT_TRUE(is_secure_field_focused());
    EXPECT_EQ(focused_text_input(), false);
}

// The password field is set up but cannot be read, so the target falls back to the flags of an
// ordinary editor. That makes is_secure_field here a weak answer; is_secure_field_focused() takes
// the opposite view and reports a hung application as secure.
TEST_F(TargetingTest, UnansweringApplicationStillGivesATarget) {
    secure_editor();
    ASSERT_TRUE(world().accessibility().configure_app(4242, {{"hang", true}}));
    const auto start = Clock::now();
    const auto t = get_active_target();
    const auto took = Clock::now() - start;
    EXPECT_EQ(t.bundle_id, "com.apple.TextEdit");
    EXPECT_FALSE(t.is_secure_field);  // the focused element could not be read within 0.5 s
    EXPECT_TRUE(t.is_editable);
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 1500ms);
}

// The probe insertion and submission ask before text or Return goes out. Its first look bounds each
// call at 0.15 s, its one retry at 1 s; a field that answers in neither counts as a password field.
TEST_F(TargetingTest, SecureFieldProbeAnswersOrRefusesAFieldItCannotSee) {
    // password is what the tree really holds, secure is what the probe must say. They differ for
    // the hung application with a plain field, where the unknown counts as secure. retried and
    // unanswered are the two log lines expected; at_least is inclusive, below exclusive.
    struct Case {
        const char* what;
        bool password;
        nlohmann::json config;  // the application's Accessibility behaviour
        bool secure;
        bool retried;
        bool unanswered;
        std::chrono::milliseconds at_least, below;
    };
    // The time windows follow from the bounds. With 900 ms of latency the first look gives up at
    // 150 ms and the retry fits three answers: 150 + 3 * 900 = 2850 ms, inside 2800 to 3600. With
    // 1100 ms the first retried call already exceeds its 1 s bound, so the probe ends near 150 +
    // 1000 = 1150 ms, the same as for a hang.
    const Case cases[] = {
        {"plain field", false, json::object(), false, false, false, 0ms, 100ms},
        {"password field", true, json::object(), true, false, false, 0ms, 100ms},
        {"password field within the first bound", true, {{"latencyMs", 100}}, true, false, false, 200ms, 450ms},
        {"plain field answering the retry", false, {{"latencyMs", 200}}, false, true, false, 700ms, 1200ms},
        {"password field answering the retry", true, {{"latencyMs", 900}}, true, true, false, 2800ms, 3600ms},
        {"password field answering too late", true, {{"latencyMs", 1100}}, true, true, true, 1100ms, 1600ms},
        {"hung application with a plain field", false, {{"hang", true}}, true, true, true, 1100ms, 1600ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Called by hand because gtest runs it once per test, not per row. Without it the password
        // tree of one row would still be there for a later plain-field row.
        SetUp();
        if (c.password) secure_editor();
        ASSERT_TRUE(world().accessibility().configure_app(4242, c.config));
        // Made anew for each row, so the line counts below cover this row's probe alone.
        test::StderrCapture log;
        const auto start = Clock::now();
        // Eight seconds is well beyond the slowest row, so the 1 s bound and not the deadline
        // limits the retry.
        EXPECT_EQ(is_secure_field_focused(Clock::now() + 8s), c.secure);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(log.lines_with("[kiv-runtime][focus-probe] secure-field probe timed out; probing again with 1s").size(),
                  c.retried ? 1u : 0u)
            << log.text();
        EXPECT_EQ(log.lines_with("[kiv-runtime][focus-probe] secure-field probe got no answer within ").size(),
                  c.unanswered ? 1u : 0u)
            << log.text();
    }
}

// The deadline limits the retry, not the first look. Already passed, it leaves about 150 ms for
// the first look. With 400 ms left, the retry gets roughly 250 ms; a full 1 s retry would end near
// 1150 ms and break the 900 ms limit.
TEST_F(TargetingTest, SecureFieldProbeRetriesNoLaterThanTheDeadline) {
    ASSERT_TRUE(world().accessibility().configure_app(4242, {{"hang", true}}));
    test::StderrCapture log;
    auto start = Clock::now();
    EXPECT_TRUE(is_secure_field_focused(Clock::now() - 1ms));  // passed: no retry, still refused
    EXPECT_LT(Clock::now() - start, 450ms);
    EXPECT_TRUE(log.lines_with("probing again").empty()) << log.text();
    start = Clock::now();
    EXPECT_TRUE(is_secure_field_focused(Clock::now() + 400ms));  // the retry gets what is left
    EXPECT_LT(Clock::now() - start, 900ms);
    // One capture spans both probes, so two lines mean each of them reported its missing answer,
    // including the one that never retried.
    EXPECT_EQ(log.lines_with("got no answer").size(), 2u) << log.text();
}

// Only an application that does not answer makes the field unknown; every other outcome is an answer.
TEST_F(TargetingTest, SecureFieldProbeTakesOtherFailuresAsAPlainField) {
    struct Case {
        const char* what;
        void (*setup)();
    };
    // Lambdas without captures, so they convert to the plain function pointer in Case. An ASSERT
    // inside one returns from that lambda only.
    const Case cases[] = {
        {"nothing in front", [] { world().apps().clear_frontmost(); }},
        {"nothing focused", [] { ASSERT_TRUE(world().accessibility().focus(4242, std::nullopt)); }},
        {"no Accessibility access", [] { world().accessibility().set_trusted(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The password field is put in place first, so a false result comes from what setup() then
        // takes away and not from a tree that never held one.
        secure_editor();
        c.setup();
        test::StderrCapture log;
        EXPECT_FALSE(is_secure_field_focused());
        // Neither the retry line nor the no-answer line may appear: these failures are settled at
        // the first look.
        EXPECT_TRUE(log.lines_with("secure-field probe").empty()) << log.text();
    }
}

// Compares dumped text because the member order matters. A plain nlohmann::json object sorts its
// keys and would put focusToken straight after bundleId, so the state has to keep its insertion
// order.
TEST(InsertTargetState, MembersInDeclaredOrder) {
    EXPECT_EQ(insert_target_state(TargetInfo::unknown()).dump(),
              R"({"bundleId":"unknown","processName":"Unknown App","isEditable":false,"isSecureField":false,"selectionSupported":false,"focusToken":"unknown"})");
    EXPECT_EQ(error_text(TargetError::TimedOut), "timed-out");
    EXPECT_EQ(error_text(TargetError::TargetLost), "target-lost");
}

TEST_F(TargetingTest, PointOverAnotherApplicationsWindow) {
    const auto active = get_active_target();
    const auto t = get_target_at_point(1000, 200);  // Finder's window
    EXPECT_EQ(t.bundle_id, "com.apple.finder");
    EXPECT_EQ(t.process_name, "Finder");
    EXPECT_FALSE(t.is_editable);
    EXPECT_FALSE(t.is_secure_field);
    EXPECT_FALSE(t.selection_supported);
    EXPECT_TRUE(t.focus_token.starts_with("com.apple.finder:"));
    EXPECT_NE(t.focus_token, active.focus_token);
}

// The point lookup makes a look of its own, so only the token's prefix can be checked here, while
// the flags must be those of the active editor.
TEST_F(TargetingTest, PointOverTheFrontmostWindowKeepsTheActiveTokenAndFlags) {
    const auto t = get_target_at_point(150, 100);
    EXPECT_EQ(t.bundle_id, "com.apple.TextEdit");
    EXPECT_TRUE(t.is_editable);
    EXPECT_TRUE(t.selection_supported);
    EXPECT_TRUE(t.focus_token.starts_with("com.apple.TextEdit:"));
}

TEST_F(TargetingTest, PointCases) {
    struct Case {
        const char* name;
        json windows;
        double x, y;
        std::string bundle_id, name_want;
        // Decides two expectations: is_editable, and whether the token starts with the active
        // application's identifier or with bundle_id. It is separate from bundle_id because the
        // two can disagree, as in the row for pid 999.
        bool same_as_active;
    };
    // Two kinds of bad window differ. Unusable bounds skip that window, so the lookup goes on to
    // pid 777; an unusable pid ends the search with the active target, though a valid Finder
    // window follows. A pid that matches no known application is named "pid-" plus its number and
    // takes its name from the window's owner. For pid 999 the owner "textedit" still matches
    // TextEdit, so the identifier is "pid-999" but the token and flags are the active ones.
    const Case cases[] = {
        {"no window under the point", json::parse(R"([{"pid":301,"owner":"Finder","bounds":[0,0,10,10]}])"), 500, 500,
         "com.apple.TextEdit", "TextEdit", true},
        {"window without an owner pid", json::parse(R"([{"owner":"Ghost","bounds":[0,0,1000,1000]}])"), 5, 5,
         "com.apple.TextEdit", "TextEdit", true},
        {"owner pid that is not a number: no later window is tried",
         json::parse(R"([{"pid":"301","owner":"Finder","bounds":[0,0,1000,1000]},
                         {"pid":301,"owner":"Finder","bounds":[0,0,1000,1000]}])"),
         5, 5, "com.apple.TextEdit", "TextEdit", true},
        {"bounds that are no rectangle are skipped",
         json::parse(R"([{"pid":301,"owner":"Finder","bounds":{"X":0,"Y":0}},
                         {"pid":777,"owner":"Helper","bounds":[0,0,1000,1000]}])"),
         5, 5, "pid-777", "Helper", false},
        {"unknown pid matched by owner name in another letter case",
         json::parse(R"([{"pid":999,"owner":"textedit","bounds":[0,0,1000,1000]}])"), 5, 5, "pid-999", "textedit",
         true},
        {"the maximum edge does not belong to the window",
         json::parse(R"([{"pid":301,"owner":"Finder","bounds":[0,0,100,100]}])"), 100, 50, "com.apple.TextEdit",
         "TextEdit", true},
        {"layer plays no part", json::parse(R"([{"pid":301,"owner":"Finder","layer":25,"bounds":[0,0,100,100]}])"), 1,
         1, "com.apple.finder", "Finder", false},
        {"off-screen windows are not listed",
         json::parse(R"([{"pid":301,"owner":"Finder","onScreen":false,"bounds":[0,0,100,100]}])"), 1, 1,
         "com.apple.TextEdit", "TextEdit", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(windows_model().set_windows(c.windows)) << c.name;
        const auto active = get_active_target();
        const auto t = get_target_at_point(c.x, c.y);
        EXPECT_EQ(t.bundle_id, c.bundle_id) << c.name;
        EXPECT_EQ(t.process_name, c.name_want) << c.name;
        EXPECT_EQ(t.is_editable, c.same_as_active) << c.name;
        EXPECT_EQ(t.focus_token.starts_with(c.same_as_active ? "com.apple.TextEdit:" : c.bundle_id + ":"), true)
            << c.name << " " << t.focus_token;
    }
    windows_model().set_list_fails(true);
    EXPECT_EQ(get_target_at_point(1000, 200).bundle_id, "com.apple.TextEdit");
}

TEST(FocusScript, NamesTheIdentifierInsideItsStringOnly) {
    // The script asks System Events for the process by identifier; quotes and backslashes are dropped so
    // an identifier can neither end that string early nor escape out of it.
    struct Case {
        const char* id;
        const char* named;
    };
    const Case cases[] = {
        {"com.apple.finder", "com.apple.finder"},
        {R"(com.ex"am\ple)", "com.example"},
        {R"(x" & (do shell script "id") & ")", "x & (do shell script id) & "},
        {"", ""},
    };
    const auto quotes = [](const std::string& s) { return std::count(s.begin(), s.end(), '"'); };
    // The quote count for a harmless identifier is the baseline. Any other identifier must leave
    // the same count, which shows that none of its own quotes reached the script.
    const auto plain = quotes(focus_script("com.apple.finder"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string script = focus_script(c.id);
        // The searched text includes the closing quote and the line end, so nothing from the
        // identifier can follow the string on that line.
        EXPECT_NE(script.find(std::string("bundle identifier is \"") + c.named + "\"\n"), std::string::npos) << script;
        EXPECT_EQ(quotes(script), plain);
        EXPECT_EQ(script.find('\\'), std::string::npos);
    }
}

// Focus restore runs the stand-in `osascript` installed in a temporary directory put first on PATH.
class RestoreTargetTest : public TargetingTest {
protected:
    void SetUp() override {
        TargetingTest::SetUp();
        // Copied into a string before PATH is changed, since the pointer from getenv may not
        // survive setenv. TearDown puts it back, and gtest runs TearDown even when the ASSERT in
        // SetUp fails.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
        ASSERT_TRUE(script_runner_model().install(dir_.path()));
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        TargetingTest::TearDown();
    }
    // The values after the names are the token, then editable, secure and selection. This differs
    // from the JSON form, where the token comes last.
    TargetInfo finder() { return TargetInfo{"com.apple.finder", "Finder", "com.apple.finder:1", false, false, false}; }
    // Takes a budget and turns it into a deadline only at the call, so setup time does not eat
    // into it; a negative budget gives a deadline already passed. gtest allows one stderr capture
    // at a time, so the log is collected before returning and restore() can be called repeatedly
    // in a test.
    std::pair<std::expected<void, TargetError>, std::string> restore(const TargetInfo& t, Clock::duration budget = 3s) {
        testing::internal::CaptureStderr();
        auto r = restore_target(t, Clock::now() + budget);
        return {r, kiv::test::captured_stderr()};
    }
    test::TempDir dir_;
    std::string old_path_;
};

// The token "x" matches nothing that was handed out, yet the restore succeeds: what counts is
// which application is in front.
TEST_F(RestoreTargetTest, AlreadyFrontmostSucceedsWithoutTheScriptRunner) {
    auto [r, log] = restore(TargetInfo{"com.apple.TextEdit", "TextEdit", "x", true, false, true});
    EXPECT_TRUE(r);
    EXPECT_TRUE(log.starts_with("[kiv-runtime][insert] focus already_frontmost elapsed=")) << log;
    EXPECT_TRUE(script_runner_model().calls().empty());
}

// Finder is not in front, so the script would be needed; the spent deadline must stop the restore
// before a child is started.
TEST_F(RestoreTargetTest, DeadlinePassedTimesOutWithoutTheScriptRunner) {
    auto [r, log] = restore(finder(), -1ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TargetError::TimedOut);
    EXPECT_TRUE(script_runner_model().calls().empty());
}

// An "ok" from the script is not enough by itself. The application comes forward 120 ms later, so
// the restore has to keep checking the frontmost application after the answer, without running the
// script a second time.
TEST_F(RestoreTargetTest, BringsTheApplicationBackAndConfirms) {
    ASSERT_TRUE(script_runner_model().set_outcome("ok", 120ms));  // the activation lands after the answer
    auto [r, log] = restore(finder());
    EXPECT_TRUE(r) << log;
    EXPECT_EQ(world().apps().frontmost_pid(), 301);
    EXPECT_NE(log.find("[kiv-runtime][insert] focus restored elapsed="), std::string::npos) << log;
    const auto calls = script_runner_model().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], focus_script("com.apple.finder"));
}

// The counterpart to the 120 ms case: the wait for confirmation ends before 900 ms although the
// budget is 3 s, and the result is TargetLost, not TimedOut.
TEST_F(RestoreTargetTest, ActivationTooLateIsNotConfirmed) {
    ASSERT_TRUE(script_runner_model().set_outcome("ok", 900ms));
    auto [r, log] = restore(finder());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TargetError::TargetLost);
    EXPECT_NE(log.find("[kiv-runtime][insert] focus not confirmed: target still not frontmost after "), std::string::npos)
        << log;
}

TEST_F(RestoreTargetTest, ScriptRunnerOutcomes) {
    struct Case {
        const char* outcome;
        TargetError want;
    };
    // Only "not-found" means the target is gone. An answer that is not recognised counts as a
    // platform failure, never as success.
    for (const auto& c : {Case{"not-found", TargetError::TargetLost}, Case{"fail", TargetError::PlatformError},
                          Case{"garbage", TargetError::PlatformError}}) {
        ASSERT_TRUE(script_runner_model().set_outcome(c.outcome, 0ms));
        auto [r, log] = restore(finder());
        ASSERT_FALSE(r) << c.outcome;
        EXPECT_EQ(r.error(), c.want) << c.outcome;
    }
    // A target that does not run: the stand-in answers "not-found" as System Events would.
    ASSERT_TRUE(script_runner_model().set_outcome("ok", 0ms));
    auto [r, log] = restore(TargetInfo{"com.example.gone", "Gone", "x", false, false, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TargetError::TargetLost);
}

TEST_F(RestoreTargetTest, HangingScriptRunnerIsKilledAtTwoSeconds) {
    ASSERT_TRUE(script_runner_model().set_outcome("hang", 0ms));
    const auto start = Clock::now();
    // The 10 s budget keeps the deadline out of play, so the runner's own 2 s limit ends the wait
    // and the error is PlatformError instead of TimedOut.
    auto [r, log] = restore(finder(), 10s);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TargetError::PlatformError);
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 2800ms);
    EXPECT_NE(log.find("[kiv-runtime][osascript] killed after 2s"), std::string::npos) << log;
    // The stand-in was killed and reaped: no child of this process is left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(RestoreTargetTest, MissingScriptRunnerIsAPlatformError) {
    script_runner_model().reset();
    ::setenv("PATH", dir_.path().c_str(), 1);
    auto [r, log] = restore(finder());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TargetError::PlatformError);
}

}  // namespace
}  // namespace kiv::targeting::macos
