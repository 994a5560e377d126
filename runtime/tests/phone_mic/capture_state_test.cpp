/*
 * Drives a phone capture through its phases by direct calls, without a device or a network. Frames
 * delivered before bind wait in a bounded queue, and bind hands them to the session's sink before
 * later ones. A device stop, a requested stop and a cancel can each end a capture, and the outcome
 * they return depends on the phase they find. The tests read that outcome, the start reply
 * channel, the stop acknowledgement and the use count of a shared log, which tells whether the
 * capture still holds its sink.
 */
#include <gtest/gtest.h>

#include "phone_mic/capture_state.hpp"

namespace kiv::phone_mic::capture_state {
namespace {

// The tag travels in the first sample so that a sink can tell frames apart. This relies on empty
// input still giving a frame with at least one sample.
PhoneFrame frame(int tag) {
    PhoneFrame f = frame_from_pcm16({});
    f.samples[0] = static_cast<float>(tag);
    return f;
}

struct SinkLog {
    std::vector<int> tags;
};

// The sink holds its own reference to the log, so a use count of 1 in a test means that the
// capture has let the sink go.
FrameSink sink_into(std::shared_ptr<SinkLog> log) {
    return [log](PhoneFrame f) { log->tags.push_back(static_cast<int>(f.samples[0])); };
}

// Starts directly in the Started phase, skipping the reservation and its acknowledgement; the
// reply is null unless a test passes one.
Capture started(Claim claim, ReplyTx reply = nullptr) {
    Started s;
    s.claim = claim;
    s.reply = std::move(reply);
    return Capture{std::move(s), "cap-1", Origin::Device};
}

// Of 160 frames the oldest ten (0 to 9) fall out, so the sink sees 10 first and 159 at index 149.
// Frame 999 comes after the bind and follows the drained ones, which makes 151.
TEST(CaptureState, QueueKeepsNewest150AndBindDrainsThemInOrder) {
    Capture c = started(Claim::Claimed);
    for (int i = 0; i < 160; ++i) c.deliver(frame(i));
    auto log = std::make_shared<SinkLog>();
    auto r = c.bind("s1", sink_into(log));
    EXPECT_TRUE(r.bound);
    EXPECT_FALSE(r.already_stopped);
    c.deliver(frame(999));
    ASSERT_EQ(log->tags.size(), 151u);
    EXPECT_EQ(log->tags.front(), 10);
    EXPECT_EQ(log->tags[149], 159);
    EXPECT_EQ(log->tags.back(), 999);
}

TEST(CaptureState, BindRefusesUnclaimedAndReportsAStoppedClaimedCapture) {
    Capture u = started(Claim::Unclaimed);
    auto log = std::make_shared<SinkLog>();
    EXPECT_FALSE(u.bind("s1", sink_into(log)).bound);
    EXPECT_EQ(log.use_count(), 1);  // the sink was dropped

    Capture c = started(Claim::Claimed);
    c.deliver(frame(1));
    // The first stop finds no session to report; a repeated one has no further effect.
    EXPECT_EQ(c.device_stopped().kind, StopOutcome::Unbound);
    EXPECT_EQ(c.device_stopped().kind, StopOutcome::Nothing);
    c.deliver(frame(2));  // dropped after the stop
    // Binding after the stop still succeeds and drains what was queued before it, so a session
    // that arrives late keeps the audio of a short recording.
    auto r = c.bind("s1", sink_into(log));
    EXPECT_TRUE(r.bound && r.already_stopped);
    EXPECT_EQ(log->tags, std::vector<int>{1});
}

TEST(CaptureState, AcknowledgeOnlyFromReserved) {
    auto [tx, rx] = rt::watch::channel<StartReply>(StartReply::Waiting);
    auto reply = std::make_shared<rt::watch::Sender<StartReply>>(std::move(tx));
    Capture c{Reserved{reply}, "cap", Origin::Desktop};
    c.acknowledge(Codec::Pcm16);
    EXPECT_EQ(rx.borrow(), StartReply::Started);
    ASSERT_TRUE(std::holds_alternative<Started>(c.phase));
    EXPECT_EQ(std::get<Started>(c.phase).claim, Claim::Acknowledged);
    c.acknowledge(Codec::Opus);  // changes nothing
    EXPECT_EQ(std::get<Started>(c.phase).codec, Codec::Pcm16);
    // A cancel between the start and the binding writes the code through the second sending end.
    EXPECT_EQ(c.cancel(StartReply::Busy).kind, CancelOutcome::Replied);
    EXPECT_EQ(rx.borrow(), StartReply::Busy);
}

TEST(CaptureState, CancelWhileStoppingDropsTheAcknowledgement) {
    Capture c = started(Claim::Claimed);
    auto log = std::make_shared<SinkLog>();
    ASSERT_TRUE(c.bind("s1", sink_into(log)).bound);
    auto ack = c.request_stop();
    ASSERT_TRUE(ack);
    // Only the first request gets an acknowledgement to wait on; a second while stopping gets
    // nothing.
    EXPECT_FALSE(c.request_stop());
    c.deliver(frame(5));  // still reaches the sink while stopping
    auto o = c.cancel(StartReply::Cancelled);
    EXPECT_EQ(o.kind, CancelOutcome::BoundSession);
    EXPECT_EQ(o.session_id, "s1");
    // The cancel sends no value, so whoever waits on the acknowledgement cannot take it for a
    // completed stop; a device stop in this phase sends true.
    EXPECT_FALSE(ack->try_recv());
    EXPECT_EQ(c.cancel(StartReply::Cancelled).kind, CancelOutcome::Nothing);
    EXPECT_EQ(log->tags, std::vector<int>{5});
    EXPECT_EQ(log.use_count(), 1);
}

TEST(CaptureState, DeviceStopWhileStoppingFiresTheAcknowledgement) {
    Capture c = started(Claim::Claimed);
    ASSERT_TRUE(c.bind("s1", [](PhoneFrame) {}).bound);
    auto ack = c.request_stop();
    ASSERT_TRUE(ack);
    // The requester learns of the stop through the acknowledgement, so the return value names no
    // session. Without a request, as with s2 below, the session is reported here instead.
    EXPECT_EQ(c.device_stopped().kind, StopOutcome::Nothing);
    EXPECT_EQ(ack->try_recv(), std::optional<bool>(true));
    // A device stop of a streaming capture reports its session.
    Capture d = started(Claim::Claimed);
    ASSERT_TRUE(d.bind("s2", [](PhoneFrame) {}).bound);
    auto o = d.device_stopped();
    EXPECT_EQ(o.kind, StopOutcome::Session);
    EXPECT_EQ(o.session_id, "s2");
}

TEST(CaptureState, CancelOutcomesByPhase) {
    // With no session bound, the claim alone decides which kind of drop is reported.
    EXPECT_EQ(started(Claim::Unclaimed).cancel(StartReply::Cancelled).kind, CancelOutcome::DroppedUnclaimed);
    EXPECT_EQ(started(Claim::Claimed).cancel(StartReply::Cancelled).kind, CancelOutcome::DroppedClaimed);
    Capture c{CancelledPhase{}, "x", Origin::Device};
    EXPECT_EQ(c.cancel(StartReply::Cancelled).kind, CancelOutcome::Nothing);
}

}  // namespace
}  // namespace kiv::phone_mic::capture_state
