// The state of one watch connection: its bounded event log, receipts, the upload slot and the grant-expiry
// notice.
#include <gtest/gtest.h>

#include "phone_mic/watch_conn.hpp"

namespace kiv::phone_mic {
namespace {

using json = nlohmann::json;

// Takes the log's mutex itself, so the tests call it before they lock the log on their own.
std::vector<std::uint64_t> seqs(const WatchConnState& w) {
    std::lock_guard lk(*w.log_mu);
    std::vector<std::uint64_t> out;
    for (const auto& e : w.log->events) out.push_back(e.at("seq").get<std::uint64_t>());
    return out;
}

TEST(WatchConnState, LogKeepsTheNewest64EventsWithGaplessSequenceNumbers) {
    WatchConnState w("token", 1000);
    // The 999 in the message is overwritten by the log's own number. 70 pushes get 1 to 70, the
    // oldest 6 fall out, and 7 to 70 remain.
    for (int i = 0; i < 70; ++i) w.push(json{{"type", "session_state"}, {"seq", 999}});
    auto got = seqs(w);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got.front(), 7u);
    EXPECT_EQ(got.back(), 70u);
    w.push(json{{"type", "x"}});
    EXPECT_EQ(seqs(w).back(), 71u);
}

TEST(WatchConnState, CloseForRevocationQueuesItsEventAndLaterEventsStayReadable) {
    WatchConnState w("token", 1000);
    // The subscription has to exist before close, so that the change counts as unseen when
    // has_changed is asked.
    auto rx = w.changed->subscribe();
    w.close(std::string("device_revoked"));
    w.push(json{{"type", "late"}});
    std::lock_guard lk(*w.log_mu);
    EXPECT_TRUE(w.log->closed);
    ASSERT_EQ(w.log->events.size(), 2u);
    EXPECT_EQ(w.log->events[0], (json{{"type", "device_revoked"}, {"seq", 1}}));
    EXPECT_EQ(w.log->events[1]["type"], "late");
    EXPECT_TRUE(rx.has_changed());

    WatchConnState plain("t2", 1000);
    // Only a revocation leaves an event in the log; closing with "replaced" adds none.
    plain.close(std::string("replaced"));
    std::lock_guard lk2(*plain.log_mu);
    EXPECT_TRUE(plain.log->events.empty());
}

TEST(WatchConnState, FirstReceiptOfACaptureIsFinalAndTakesTheUploadPosition) {
    WatchConnState w("token", 1000);
    // `up` refers into the upload slot, which remember_capture empties, so it must not be used
    // after that call.
    WatchUpload& up = w.start_or_resume("cap-1");
    up.upload.next_expected = 4;
    // The receipt copies position 4 out of the slot and then frees it. The later Cancelled changes
    // neither kind nor position.
    w.remember_capture("cap-1", ReceiptKind::Completed);
    EXPECT_FALSE(w.upload);
    w.remember_capture("cap-1", ReceiptKind::Cancelled);
    ASSERT_TRUE(w.receipt("cap-1"));
    EXPECT_EQ(w.receipt("cap-1")->kind, ReceiptKind::Completed);
    EXPECT_EQ(w.receipt("cap-1")->next_seq, 4u);

    // A receipt for another capture leaves the slot alone and records 0.
    w.start_or_resume("cap-2").upload.next_expected = 2;
    w.remember_capture("cap-3", ReceiptKind::SessionBusy);
    ASSERT_TRUE(w.upload);
    EXPECT_EQ(w.receipt("cap-3")->next_seq, 0u);
    // The same id resumes at its position 2, while another id takes over the slot and begins at 0.
    EXPECT_EQ(w.start_or_resume("cap-2").upload.next_expected, 2u);
    EXPECT_EQ(w.start_or_resume("cap-4").upload.next_expected, 0u);

    // Together with cap-1 and cap-3 this makes 72 receipts, so the 8 oldest are dropped.
    for (int i = 0; i < 70; ++i) w.remember_capture("c" + std::to_string(i), ReceiptKind::Cancelled);
    EXPECT_EQ(w.receipts.size(), 64u);
    EXPECT_FALSE(w.receipt("cap-1"));
    EXPECT_TRUE(w.receipt("c69"));
}

TEST(WatchConnState, GrantExpiryNoticeComes300SecondsAfterTheEndAndOnlyOnce) {
    WatchConnState w("token", 1000);
    // The end is 1000, so 1299 is still within the 300 seconds and 1300 is the first expired
    // second.
    EXPECT_FALSE(w.grant_expired(1299));
    EXPECT_FALSE(w.notify_expiry(1299));
    EXPECT_TRUE(w.grant_expired(1300));
    EXPECT_TRUE(w.notify_expiry(1300));
    EXPECT_FALSE(w.notify_expiry(5000));
    EXPECT_EQ(seqs(w), std::vector<std::uint64_t>{1});
    std::lock_guard lk(*w.log_mu);
    EXPECT_EQ(w.log->events[0]["type"], "grant_expired");

    // At the lowest value, now minus 300 cannot be represented. The check must still give an
    // answer, and that answer is expired.
    WatchConnState far("t", std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(far.grant_expired(std::numeric_limits<std::int64_t>::min()));
}

TEST(WatchConnState, RevokedTokensKeepTheLast64) {
    std::deque<std::string> tokens;
    // 66 tokens go in, so t0 and t1 are dropped from the front.
    for (int i = 0; i < 66; ++i) WatchConnState("t" + std::to_string(i), 0).retain_revoked_token(tokens);
    ASSERT_EQ(tokens.size(), 64u);
    EXPECT_EQ(tokens.front(), "t2");
    EXPECT_EQ(tokens.back(), "t65");
}

}  // namespace
}  // namespace kiv::phone_mic
