/*
 * Checks how audio pushed before a consumer exists is held back, cut to its newest part and then
 * handed over in order. A test pushes sawtooth blocks into a bridge, attaches a channel sender
 * through the runtime, and drains the receiver to compare samples, which works because a sawtooth
 * piece can be rebuilt from its first sample index and its length. Later cases send stops through
 * the attached bridge and wait on a oneshot reply. The last case starts a whole session against a
 * fake server and reads its first text frame.
 */
#include <gtest/gtest.h>

#include "online_asr/asr_test_util.hpp"

namespace kiv::online_asr {
namespace {

using kiv::test::sawtooth_samples;
using namespace kiv::online_asr::testing;

// Takes what is queued at this moment without waiting. Chunks other than samples are consumed and
// dropped, so a test that counts stops has to read the receiver itself.
std::vector<float> drain_samples(rt::mpsc::Receiver<AudioChunk>& rx) {
    std::vector<float> out;
    while (auto c = rx.try_recv())
        if (auto* s = std::get_if<SamplesChunk>(&*c)) out.insert(out.end(), s->samples.begin(), s->samples.end());
    return out;
}

TEST(AudioBridge, KeepsTheLastEightSecondsUntilAttachThenForwardsInOrder) {
    auto rt = make_runtime();
    OnlineAsrAudioBridge bridge(16000, 1);
    // 100 blocks of 1600 samples are 10 s at 16 kHz mono. Eight seconds are 128000 samples, so the
    // oldest 32000 have to go.
    for (std::size_t off = 0; off < 160000; off += 1600) bridge.push(sawtooth_samples(off, 1600));
    EXPECT_EQ(bridge.pending_samples(), 128000u);

    auto [tx, rx] = rt::mpsc::channel<AudioChunk>(kAudioQueueCapacity);
    auto res = rt->block_on(bridge.attach_sender(tx));
    EXPECT_EQ(res, OnlineAsrAudioBridge::AttachResult::Attached);
    bridge.push(sawtooth_samples(160000, 1600));
    auto got = drain_samples(rx);
    // The kept part starts at 160000 - 128000 = 32000, and the block pushed after the attach makes
    // it 128000 + 1600 = 129600 samples long.
    auto want = sawtooth_samples(32000, 129600);
    EXPECT_EQ(got, want);
    EXPECT_EQ(rt->block_on(bridge.attach_sender(tx)), OnlineAsrAudioBridge::AttachResult::AlreadyAttached);
}

TEST(AudioBridge, OneLongBlockKeepsItsTailAndAZeroFormatKeepsTheNewestChunk) {
    OnlineAsrAudioBridge bridge(16000, 1);
    // A single block of 9 s is itself over the limit, so it must be cut inside: its first 144000 -
    // 128000 = 16000 samples are lost.
    bridge.push(sawtooth_samples(0, 144000));
    EXPECT_EQ(bridge.pending_samples(), 128000u);
    auto rt = make_runtime();
    auto [tx, rx] = rt::mpsc::channel<AudioChunk>(kAudioQueueCapacity);
    ASSERT_EQ(rt->block_on(bridge.attach_sender(tx)), OnlineAsrAudioBridge::AttachResult::Attached);
    EXPECT_EQ(drain_samples(rx), sawtooth_samples(16000, 128000));

    // At a rate of 0, eight seconds come to zero samples, yet one sample is still expected to be
    // pending after each kind of push.
    OnlineAsrAudioBridge zero(0, 1);
    zero.push(sawtooth_samples(0, 10));
    zero.push(sawtooth_samples(10, 5));
    EXPECT_EQ(zero.pending_samples(), 1u);
    zero.push(Pcm16Chunk{{1, 0, 2, 0, 3, 0}, std::nullopt});
    zero.push(Pcm16Chunk{{4, 0}, std::nullopt});
    EXPECT_EQ(zero.pending_samples(), 1u);
}

TEST(AudioBridge, FlushAtAttachIsBoundedWhenTheQueueDoesNotDrain) {
    auto rt = make_runtime();
    OnlineAsrAudioBridge bridge(16000, 1);
    for (int i = 0; i < 20; ++i) bridge.push(sawtooth_samples(i * 160, 160));
    // Five places of 160 samples take 800 of the 3200 pending ones. The attach must then give up
    // on the rest and still report success.
    auto [tx, rx] = rt::mpsc::channel<AudioChunk>(5);  // nobody reads it
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rt->block_on(bridge.attach_sender(tx)), OnlineAsrAudioBridge::AttachResult::Attached);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(drain_samples(rx), sawtooth_samples(0, 800));
}

TEST(AudioBridge, EndBeforeAttachDoesNothingAndStopWaitsForTheOutcome) {
    auto rt = make_runtime();
    OnlineAsrAudioBridge bridge(16000, 1);
    bridge.send_end();  // nothing attached: nothing to do
    bridge.push(sawtooth_samples(0, 160));
    EXPECT_EQ(bridge.pending_samples(), 160u);

    auto [tx, rx] = rt::mpsc::channel<AudioChunk>(kAudioQueueCapacity);
    ASSERT_EQ(rt->block_on(bridge.attach_sender(tx)), OnlineAsrAudioBridge::AttachResult::Attached);
    {
        // Keeping rtx alive in this block holds the reply open, so the wait can end only by its
        // deadline.
        auto [rtx, rrx] = rt::oneshot::channel<OnlineAsrResult>();
        auto r = rt->block_on(
            bridge.stop_and_wait(StopChunk{}, std::move(rrx), std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), OnlineAsrAudioBridge::WaitError::DeadlinePassed);
    }
    {
        auto [rtx, rrx] = rt::oneshot::channel<OnlineAsrResult>();
        // Assigning an empty sender destroys the real one, which closes the reply long before the
        // 5 s deadline.
        rtx = rt::oneshot::Sender<OnlineAsrResult>();  // the engine ended without an outcome
        auto r = rt->block_on(
            bridge.stop_and_wait(StopChunk{}, std::move(rrx), std::chrono::steady_clock::now() + std::chrono::seconds(5)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), OnlineAsrAudioBridge::WaitError::ReplyClosed);
    }
    {
        auto [rtx, rrx] = rt::oneshot::channel<OnlineAsrResult>();
        OnlineAsrResult res;
        res.text = "t";
        rtx.send(res);
        auto r = rt->block_on(
            bridge.stop_and_wait(StopChunk{}, std::move(rrx), std::chrono::steady_clock::now() + std::chrono::seconds(5)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, "t");
    }
    // The stops reached the queue after the audio.
    std::size_t stops = 0;
    // Overwritten at each samples chunk, so it ends up true only if the last audio came before the
    // first stop.
    bool audio_first = false;
    while (auto c = rx.try_recv()) {
        if (std::holds_alternative<SamplesChunk>(*c)) audio_first = stops == 0;
        if (std::holds_alternative<StopChunk>(*c)) ++stops;
    }
    EXPECT_TRUE(audio_first);
    EXPECT_EQ(stops, 3u);
    bridge.send_end();
}

TEST(AudioBridge, StartForSessionUsesTheFallbackLanguageAndConnects) {
    auto rt = make_runtime();
    EventCapture ev;
    kiv::test::FakeAsrServer server;
    kiv::test::Script sc;
    sc.actions = {kiv::test::Action::wait_text("start"), kiv::test::Action::close(1000, "")};
    server.set_script(sc);
    OnlineAsrStartInput in;
    in.session_token = "tok";
    in.ws_url = server.url();
    in.warm_handle_id = 7;  // no warm sockets: connects itself
    // The input sets no language, so the "ja" passed here must show up in the start frame.
    auto started = rt->block_on(start_online_asr_for_session(in, "B1", std::string("ja"), 48000, 2));
    EXPECT_FALSE(started.warm_adopted);
    EXPECT_FALSE(started.warm_server_ready);
    auto c = server.wait_for(0, [](const kiv::test::FakeConnection& c) { return !c.texts().empty(); });
    ASSERT_TRUE(c);
    EXPECT_NE(c->texts()[0].find(R"("lang":"ja")"), std::string::npos);
    ASSERT_TRUE(outcome(*rt, started.handle));
}

}  // namespace
}  // namespace kiv::online_asr
