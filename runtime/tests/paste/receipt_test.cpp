// The read receipt's rules without threads: which read counts as the target's, when the settle thread
// may restore, and the order in which the observation tells its verdicts apart.
#include <chrono>

#include <gtest/gtest.h>

#include "paste/receipt.hpp"

namespace kiv::paste::receipt {
namespace {

using namespace std::chrono_literals;

// Every instant in these tests is a fixed offset from this point and is passed in as an argument,
// so rows can sit one millisecond either side of a limit without sleeping.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(Receipt, ReadBeforeTheShortcutIsEarlyAndAfterItConfirms) {
    ReceiptState s;
    s.created_at = t0;
    s.note_read(t0 + 5ms);  // a clipboard tool, before Command-V
    EXPECT_TRUE(s.early_read);
    EXPECT_FALSE(s.read_at);
    s.sent_at = t0 + 10ms;
    // A set sent_at is not enough: the read's own instant is compared with it, and 9ms is before
    // 10ms.
    s.note_read(t0 + 9ms);  // still before the shortcut's instant
    EXPECT_FALSE(s.read_at);
    s.note_read(t0 + 30ms);
    EXPECT_EQ(s.read_at, t0 + 30ms);
    s.note_read(t0 + 60ms);  // the latest read counts
    EXPECT_EQ(s.read_at, t0 + 60ms);
}

TEST(Receipt, ShouldSettleRestoreRules) {
    struct Row {
        const char* what;
        void (*setup)(ReceiptState&);
        Clock::duration at;  // since created_at
        bool settle;
    };
    // Both sides of each limit are pinned, and the limit itself already settles. With a read at
    // 20ms, 269ms is 249ms later and waits, while 270ms is exactly 250ms later and restores.
    const Row rows[] = {
        {"fresh", [](ReceiptState&) {}, 100ms, false},
        {"settle requested", [](ReceiptState& s) { s.settle_requested = true; }, 0ms, true},
        {"closed", [](ReceiptState& s) { s.closed = true; }, 0ms, true},
        {"finished", [](ReceiptState& s) { s.finished = true; }, 0ms, true},
        {"read 249ms ago", [](ReceiptState& s) { s.sent_at = t0 + 10ms, s.read_at = t0 + 20ms; }, 269ms, false},
        {"read 250ms ago", [](ReceiptState& s) { s.sent_at = t0 + 10ms, s.read_at = t0 + 20ms; }, 270ms, true},
        {"early read, 999ms after sent", [](ReceiptState& s) { s.sent_at = t0 + 10ms, s.early_read = true; }, 1009ms,
         false},
        {"early read, 1s after sent", [](ReceiptState& s) { s.sent_at = t0 + 10ms, s.early_read = true; }, 1010ms,
         true},
        {"early read, never sent: from creation", [](ReceiptState& s) { s.early_read = true; }, 1000ms, true},
        {"early read then the target's: 250ms rule", [](ReceiptState& s) {
             // By 1100ms the one-second rule for early reads has passed (1090ms since sent), but
             // the read at 900ms is only 200ms old, so the 250ms rule wins and the restore waits.
             s.sent_at = t0 + 10ms, s.early_read = true, s.read_at = t0 + 900ms;
         }, 1100ms, false},
        {"nothing for 3.999s", [](ReceiptState&) {}, 3999ms, false},
        {"nothing for 4s", [](ReceiptState&) {}, 4000ms, true},
    };
    for (const auto& r : rows) {
        ReceiptState s;
        s.created_at = t0;
        r.setup(s);
        EXPECT_EQ(s.should_settle_restore(t0 + r.at), r.settle) << r.what;
    }
}

// Fields are only added, so later verdicts are reached with the earlier conditions still set:
// early_read gives Unobservable although finished is true, and read_at gives ConfirmedRead over
// both. With nothing set, the second argument alone separates no verdict yet from NotRead.
TEST(Receipt, ObservationOrder) {
    ReceiptState s;
    EXPECT_EQ(observe(s, false), std::nullopt);
    EXPECT_EQ(observe(s, true), ObserveVerdict::NotRead);
    s.finished = true;
    EXPECT_EQ(observe(s, false), ObserveVerdict::OwnershipLost);
    s.early_read = true;
    EXPECT_EQ(observe(s, true), ObserveVerdict::Unobservable);
    s.read_at = t0;
    EXPECT_EQ(observe(s, true), ObserveVerdict::ConfirmedRead);
    EXPECT_EQ(verdict_name(ObserveVerdict::OwnershipLost), "OwnershipLost");
}

}  // namespace
}  // namespace kiv::paste::receipt
