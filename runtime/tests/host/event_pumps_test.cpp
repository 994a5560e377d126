/*
 * Checks the exact JSON text built for hotkey, recording and keyboard-observation events, then
 * runs the pumps that turn queued channel values into output lines. The pump tests install a
 * capturing line sink, send values, drop the senders so that the pump can return, and only then
 * read what was captured. The sink is shared state, so the capture object has to exist before the
 * pump runs and outlive it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "event_pumps.hpp"
#include "support/json_out.hpp"
#include "support/time.hpp"

namespace kiv {
namespace {

using namespace hotkey;

TEST(EventPumps, LinesAreByteExact) {
    struct Case {
        nlohmann::json line;
        const char* text;
    };
    // The comparison is on text, not on parsed JSON. nlohmann::json keeps object keys sorted by
    // default, which is why duration_ms precedes event and accelerator comes first. The time
    // passed with a press does not appear in its line, and modifier index 9, one past
    // RightControl, is written as Unknown.
    const Case cases[] = {
        {event_pumps::hotkey_line(HotkeyPressed{"dictate"}, 0), R"({"event":"hotkey-pressed","id":"dictate"})"},
        {event_pumps::hotkey_line(HotkeyReleased{"dictate", 812}, 1765950000123),
         R"({"duration_ms":812,"event":"hotkey-released","id":"dictate","released_at":1765950000123})"},
        {event_pumps::recorded_line(ModifierDown{4}), R"({"event":"hotkey-recorded","key":"RightOption","phase":"pressed"})"},
        {event_pumps::recorded_line(ModifierUp{0}), R"({"event":"hotkey-recorded","key":"Fn","phase":"released"})"},
        {event_pumps::recorded_line(ModifierUp{8}), R"({"event":"hotkey-recorded","key":"RightControl","phase":"released"})"},
        {event_pumps::recorded_line(ModifierUp{9}), R"({"event":"hotkey-recorded","key":"Unknown","phase":"released"})"},
        {event_pumps::recorded_line(RecordedAccelerator{"CommandOrControl+Shift+A"}),
         R"({"accelerator":"CommandOrControl+Shift+A","event":"hotkey-recorded"})"},
        {event_pumps::keyboard_line(ObservedText{"a \"quoted\"\nline é"}),
         "{\"event\":\"keyboard-observed\",\"kind\":\"text\",\"text\":\"a \\\"quoted\\\"\\nline \xc3\xa9\"}"},
        {event_pumps::keyboard_line(ObservedKey::Backspace), R"({"event":"keyboard-observed","kind":"backspace"})"},
        {event_pumps::keyboard_line(ObservedKey::End), R"({"event":"keyboard-observed","kind":"end"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_line_text(c.line), c.text);
}

class CapturedLines {
public:
    CapturedLines() {
        // The sink holds a pointer to this object, so the destructor has to clear it before the
        // members go away. The lock is needed because the pump may append from its own thread.
        set_event_line_sink([this](std::string_view l) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(l);
        });
    }
    ~CapturedLines() { set_event_line_sink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST(EventPumps, PumpWritesEveryValueAndEndsWhenSendersAreGone) {
    CapturedLines captured;
    auto [tx, rx] = rt::mpsc::unbounded_channel<KeyboardObservedEvent>();
    // The lambda is mutable because it moves the receiver on into the pump.
    std::thread pump([rx = std::move(rx)]() mutable { event_pumps::run_keyboard_pump(std::move(rx)); });
    // A copied sender keeps the channel open by itself, so the pump must not end when only the
    // first one is dropped.
    auto tx2 = tx;
    tx.try_send(ObservedText{"hi"});
    tx2.try_send(ObservedKey::Left);
    { auto drop = std::move(tx); }
    { auto drop = std::move(tx2); }
    pump.join();  // returns once both senders are gone
    auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"event":"keyboard-observed","kind":"text","text":"hi"})");
    EXPECT_EQ(lines[1], R"({"event":"keyboard-observed","kind":"left"})");
}

TEST(EventPumps, ReleaseTimeIsTakenWhenThePumpHandlesIt) {
    CapturedLines captured;
    auto [tx, rx] = rt::mpsc::unbounded_channel<HotkeyEvent>();
    int64_t before = unix_ms();
    tx.try_send(HotkeyReleased{"k", 5});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the event waits in the channel
    // A stamp taken at send time would lie about 30 ms before this value and fail the check below.
    int64_t queued_until = unix_ms();
    { auto drop = std::move(tx); }
    // Runs on the test thread: the sender is already gone, so the pump handles the one queued
    // event and returns.
    event_pumps::run_hotkey_pump(std::move(rx));
    auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 1u);
    auto j = nlohmann::json::parse(lines[0]);
    EXPECT_GE(j["released_at"].get<int64_t>(), queued_until);
    EXPECT_GE(queued_until - before, 30);
}

}  // namespace
}  // namespace kiv
