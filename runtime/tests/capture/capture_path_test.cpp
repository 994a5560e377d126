// The per-buffer bookkeeping of the capture path, the sample conversions, and the fence that keeps
// released captures away from their consumers.
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "uplink_codec.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::capture {
namespace {

// A consumer that records what it got.
struct Recorder {
    // One entry per push, so tests can check how the audio was split and can tell an empty buffer
    // from no buffer.
    std::vector<std::vector<float>> buffers;
    // The samples are copied, because the span is only a view of the caller's buffer.
    void push(std::span<const float> s) { buffers.emplace_back(s.begin(), s.end()); }
};

// The chunk type given to FrameTap::to below. It keeps the PCM and the encoded bytes apart so that
// the phone test can compare both with what was sent.
struct PhoneChunk {
    std::vector<std::uint8_t> pcm;
    std::optional<std::vector<std::uint8_t>> encoded;
};
struct FrameRecorder {
    std::vector<PhoneChunk> chunks;
    void push(PhoneChunk c) { chunks.push_back(std::move(c)); }
};

// A capture context with its taps wired to recorders. The test keeps its own pointers to the
// recorders and reads them after the calls.
struct Session {
    std::shared_ptr<Recorder> archive = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> bridge = std::make_shared<Recorder>();
    std::shared_ptr<FrameRecorder> frames = std::make_shared<FrameRecorder>();
    CaptureContext ctx;

    // Without the archive only the tap is left unset; the recorder still exists, so a test can
    // check that nothing reached it.
    explicit Session(std::size_t window = 48000, bool with_archive = true) {
        ctx.level = std::make_shared<Mutex<level_meter::LevelBuffer>>(std::in_place, window);
        ctx.audio_activity = std::make_shared<std::atomic<bool>>(false);
        if (with_archive) ctx.archive = SampleTap::to(archive);
        ctx.bridge = SampleTap::to(bridge);
        ctx.bridge_frames = FrameTap::to<PhoneChunk>(frames);
        ctx.callback_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
    // Takes the lock, so it must not be called while the test itself holds the level buffer. It
    // still works after the mutex is poisoned, which the poison test relies on.
    std::size_t level_size() { return ctx.level->lock()->size(); }
};

// An empty buffer still counts as a callback and is passed to the archive, while the bridge, the
// level buffer and the activity flag see nothing of it.
TEST(CapturePath, EmptyBufferCountsAndReachesOnlyTheArchive) {
    Session s;
    append_input_samples(s.ctx, {});
    EXPECT_EQ(s.ctx.callback_count->load(), 1u);
    ASSERT_EQ(s.archive->buffers.size(), 1u);
    EXPECT_TRUE(s.archive->buffers[0].empty());
    EXPECT_TRUE(s.bridge->buffers.empty());
    EXPECT_EQ(s.level_size(), 0u);
    EXPECT_FALSE(s.ctx.audio_activity->load());
}

TEST(CapturePath, EveryConsumerGetsTheSamplesAsTheyCame) {
    Session s;
    const std::vector<float> buf{0.1f, -0.2f, 0.3f, -0.4f};
    append_input_samples(s.ctx, buf);
    append_input_samples(s.ctx, buf);
    EXPECT_EQ(s.ctx.callback_count->load(), 2u);
    EXPECT_EQ(s.archive->buffers, (std::vector<std::vector<float>>{buf, buf}));
    EXPECT_EQ(s.bridge->buffers, (std::vector<std::vector<float>>{buf, buf}));
    // Two buffers of four samples, far below the window of 48000, so nothing has been pushed out
    // yet.
    EXPECT_EQ(s.level_size(), 8u);
}

TEST(CapturePath, WithoutArchiveTheOtherConsumersStillRun) {
    Session s(48000, false);
    append_input_samples(s.ctx, std::vector<float>(10, 0.5f));
    EXPECT_EQ(s.bridge->buffers.size(), 1u);
    EXPECT_TRUE(s.archive->buffers.empty());
    EXPECT_TRUE(s.ctx.audio_activity->load());
}

// In a buffer of one constant value the RMS is the size of that value: -0.02 counts like 0.02, and
// 0.01 sits on the threshold and must not count.
TEST(CapturePath, ActivityNeedsRmsStrictlyAboveThreshold) {
    struct Case {
        float value;
        bool active;
    };
    for (const Case c : {Case{0.02f, true}, Case{0.01f, false}, Case{-0.02f, true}, Case{0.0f, false}}) {
        // A fresh session for each case, because the flag is never cleared and would carry over
        // from an active case.
        Session s;
        record_input_samples(s.ctx, std::vector<float>(480, c.value));
        EXPECT_EQ(s.ctx.audio_activity->load(), c.active) << c.value;
    }
    // Once set it stays set.
    Session s;
    record_input_samples(s.ctx, std::vector<float>(480, 0.5f));
    record_input_samples(s.ctx, std::vector<float>(480, 0.0f));
    EXPECT_TRUE(s.ctx.audio_activity->load());
}

TEST(CapturePath, BusyLevelBufferIsSkippedWithoutWaiting) {
    Session s;
    // Held by the test's own thread, so an append that waited for the lock could never finish.
    auto held = s.ctx.level->lock();
    record_input_samples(s.ctx, std::vector<float>(64, 0.5f));
    // Read through the guard, since level_size would try to lock a second time.
    EXPECT_EQ(held->size(), 0u);
    held.unlock();
    EXPECT_EQ(s.ctx.callback_count->load(), 1u);
    EXPECT_EQ(s.archive->buffers.size(), 1u);
}

TEST(CapturePath, PoisonedLevelBufferIsSkippedAndTheRestRuns) {
    Session s;
    try {
        auto g = s.ctx.level->lock();
        // Leaving the block by an exception while the guard is alive is what poisons the mutex.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(s.ctx.level->is_poisoned());
    testing::internal::CaptureStderr();
    append_input_samples(s.ctx, std::vector<float>(64, 0.5f));
    const std::string err = kiv::test::captured_stderr();
    EXPECT_NE(err.find("[kiv-runtime] failed to lock level buffer for append"), std::string::npos);
    // Nothing was appended, yet the bridge got its buffer and the activity flag was set: neither
    // depends on the level buffer being usable.
    EXPECT_EQ(s.level_size(), 0u);
    EXPECT_EQ(s.bridge->buffers.size(), 1u);
    EXPECT_TRUE(s.ctx.audio_activity->load());
}

TEST(CapturePath, PhoneFramesGoToRecognitionAsSentOnlyWithPcm) {
    Session s(16000);
    auto sink = make_phone_sink(s.ctx);
    phone_mic::PhoneFrame frame;
    frame.samples.assign(3200, 0.25f);
    // 6400 bytes match 3200 samples in length, but the value 7 has nothing to do with 0.25.
    // Finding these bytes in the chunk shows that they were passed on and not converted from the
    // samples.
    frame.pcm16.assign(6400, 7);
    frame.encoded = std::vector<std::uint8_t>{1, 2, 3};
    sink(std::move(frame));
    // A frame with samples but no PCM: it is counted, metered and archived, but gives no chunk.
    phone_mic::PhoneFrame silent;
    silent.samples.assign(3200, 0.0f);
    sink(std::move(silent));

    EXPECT_EQ(s.ctx.callback_count->load(), 2u);
    // Both frames of 3200 samples, which fit in the window of 16000.
    EXPECT_EQ(s.level_size(), 6400u);
    EXPECT_EQ(s.archive->buffers.size(), 2u);
    EXPECT_TRUE(s.bridge->buffers.empty());  // phone audio reaches recognition as PCM16 only
    ASSERT_EQ(s.frames->chunks.size(), 1u);
    EXPECT_EQ(s.frames->chunks[0].pcm, std::vector<std::uint8_t>(6400, 7));
    EXPECT_EQ(s.frames->chunks[0].encoded, (std::vector<std::uint8_t>{1, 2, 3}));
}

// Signed samples are divided by 32767, so the lowest value lands just below -1. Unsigned ones map
// 0 to 65535 onto -1 to 1, which has no exact middle: 32768 comes out near 0.000015, hence the
// tolerance.
TEST(CapturePath, SixteenBitConversions) {
    EXPECT_LT(i16_to_f32(-32768), -1.0f);
    EXPECT_FLOAT_EQ(i16_to_f32(-32768), -32768.0f / 32767.0f);
    EXPECT_EQ(i16_to_f32(32767), 1.0f);
    EXPECT_EQ(i16_to_f32(0), 0.0f);
    EXPECT_EQ(u16_to_f32(0), -1.0f);
    EXPECT_EQ(u16_to_f32(65535), 1.0f);
    EXPECT_NEAR(u16_to_f32(32768), 0.0f, 1e-4f);
}

TEST(CapturePath, FloatToSixteenBitSaturatesAndMapsNanToZero) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Out-of-range input is clamped before scaling, so both infinities end at the limits. 0.5
    // scales to 16383.5 and is cut towards zero, as is -0.5.
    for (const Case c : {Case{std::nanf(""), 0}, Case{inf, 32767}, Case{-inf, -32767}, Case{2.5f, 32767},
                         Case{-7.0f, -32767}, Case{0.5f, 16383}, Case{-0.5f, -16383}, Case{1e-6f, 0}}) {
        EXPECT_EQ(uplink_codec::to_pcm16(c.in), c.out) << c.in;
    }
}

// The callback is a variant whose alternative follows the format: 0 takes floats, 1 signed and 2
// unsigned 16-bit samples. Asking for the wrong one would throw. The three share one context, so
// their buffers arrive in call order.
TEST(CapturePath, DataCallbacksConvertEachFormat) {
    Session s;
    auto i16 = make_data_callback(platform::audio_io::SampleFormat::I16, s.ctx);
    auto u16 = make_data_callback(platform::audio_io::SampleFormat::U16, s.ctx);
    auto f32 = make_data_callback(platform::audio_io::SampleFormat::F32, s.ctx);
    ASSERT_TRUE(i16 && u16 && f32);
    const std::vector<std::int16_t> a{32767, 0, -32768};
    const std::vector<std::uint16_t> b{0, 65535};
    const std::vector<float> c{0.5f};
    std::get<1>(*i16)(a);
    std::get<2>(*u16)(b);
    std::get<0>(*f32)(c);
    ASSERT_EQ(s.bridge->buffers.size(), 3u);
    EXPECT_EQ(s.bridge->buffers[0], (std::vector<float>{1.0f, 0.0f, -32768.0f / 32767.0f}));
    EXPECT_EQ(s.bridge->buffers[1], (std::vector<float>{-1.0f, 1.0f}));
    EXPECT_EQ(s.bridge->buffers[2], c);
}

TEST(CapturePath, OtherSampleFormatsAreRefusedByName) {
    Session s;
    auto r = make_data_callback(platform::audio_io::SampleFormat::I32, s.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unsupported audio sample format: I32");
}

// After the close a late callback must leave no trace at all, so the callback count is checked
// along with the consumers.
TEST(CapturePath, ClosedFenceKeepsCallbacksAwayFromConsumers) {
    Session s;
    auto sink = make_prepared_sink(s.ctx);
    const std::vector<float> buf(32, 0.5f);
    sink(buf);
    s.ctx.fence->close();
    sink(buf);
    EXPECT_EQ(s.ctx.callback_count->load(), 1u);
    EXPECT_EQ(s.archive->buffers.size(), 1u);
    EXPECT_EQ(s.bridge->buffers.size(), 1u);
}

TEST(CapturePath, FenceCloseWaitsForACallbackInside) {
    DeliveryFence fence;
    // Entered without leaving, as a callback still at work would be.
    ASSERT_TRUE(fence.enter());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        fence.close();
        closed = true;
    });
    // Gives the other thread time to reach close, and to return from it if it did not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(closed.load());
    // New callbacks are turned away while close is still waiting for the one inside. A refused
    // enter needs no leave: the single leave below is enough to let close return.
    EXPECT_FALSE(fence.enter());
    fence.leave();
    // Would hang if leave did not wake the waiting close.
    closer.join();
    EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace kiv::capture
