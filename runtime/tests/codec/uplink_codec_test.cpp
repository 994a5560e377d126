/*
 * Checks the uplink audio path from float samples through fixed-size 16-bit PCM frames to Opus
 * packets, along with the probe that dates when audio starts. Samples go through an AudioReframer,
 * which mixes or duplicates channels, resamples, converts and cuts frames, and carries unfinished
 * data from one call to the next. A stream must therefore be fed in order, flushed once at its
 * end, and only then asked for its pending bytes. The AudioOnsetProbe is passed into those calls
 * and keeps its own state across them. Encoder tests turn PCM bytes into length-prefixed packets
 * and decode these with libopus to compare with the input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <opus/opus.h>

#include "uplink_codec.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::uplink_codec {
namespace {

// Joins frames and an optional tail into samples. Each buffer is decoded by itself, so a sample
// must lie wholly inside one buffer; an odd last byte is dropped, not joined to the next buffer.
std::vector<std::int16_t> pcm_of(const std::vector<Frame>& frames, const std::vector<std::uint8_t>& tail = {}) {
    std::vector<std::int16_t> out;
    auto add = [&](const std::vector<std::uint8_t>& b) {
        // Testing i + 1 < size() keeps an empty buffer out of the loop, where size() - 1 would
        // wrap around.
        for (std::size_t i = 0; i + 1 < b.size(); i += 2)
            out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(b[i] | b[i + 1] << 8)));
    };
    for (const auto& f : frames) add(f);
    add(tail);
    return out;
}

// The inverse of pcm_of for a single buffer. Casting to unsigned before the shift makes negative
// values split by their bit pattern: -2 is 0xfffe and gives 0xfe, 0xff.
std::vector<std::uint8_t> le_bytes(const std::vector<std::int16_t>& s) {
    std::vector<std::uint8_t> b;
    for (std::int16_t v : s) {
        b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xff));
        b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    }
    return b;
}

// Result of one complete run: the full frames in order, those from the flush included, and the
// bytes that did not fill a last frame.
struct Reframed {
    std::vector<Frame> frames;
    std::vector<std::uint8_t> pending;
};

// Feeds `x` in pieces of the given sizes (cycled), then flushes.
Reframed reframe(AudioReframer& r, const std::vector<float>& x, const std::vector<std::size_t>& pieces,
            std::uint32_t probe_rate = 16000) {
    // The probe lives only for this run and its report is not returned, so callers of this helper
    // compare audio alone.
    AudioOnsetProbe probe(probe_rate);
    Reframed run;
    std::size_t off = 0;
    // `pieces` must not be empty, because of the modulo, and must hold a non-zero size, or off
    // would stop advancing. The last piece is cut to what is left.
    for (std::size_t i = 0; off < x.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], x.size() - off);
        for (auto& f : r.reframe_samples("s", std::span(x).subspan(off, n), probe)) run.frames.push_back(std::move(f));
        off += n;
    }
    // The flush has to come before the pending bytes are taken, since it can release one more
    // output that lands in the unfinished frame.
    for (auto& f : r.flush("s", probe)) run.frames.push_back(std::move(f));
    run.pending = r.take_pending_bytes();
    return run;
}

// A fixed seed gives the same samples on each run, so a failure can be repeated.
std::vector<float> noise(std::size_t n, unsigned seed, float amp = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

TEST(FrameBytes, WholeSampleFramesOfTheTargetFormat) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint32_t ms;
        std::uint64_t bytes;
    };
    // A duration that is not a whole number of samples rounds down: 15 ms at 44100 Hz is 661.5
    // samples, so 661 × 2 = 1322 bytes. With two channels the rounding is per sample frame: 220.5
    // becomes 220, times 4 bytes is 880. A zero rate, channel count or duration gives 0.
    for (const Case& c : {Case{16000, 1, 200, 6400}, Case{48000, 2, 20, 3840}, Case{44100, 1, 15, 1322},
                          Case{22050, 2, 10, 880}, Case{16000, 1, 0, 0}, Case{0, 1, 200, 0}, Case{16000, 0, 200, 0}})
        EXPECT_EQ(frame_bytes_for(c.rate, c.channels, c.ms), c.bytes) << c.rate << "/" << c.channels << "/" << c.ms;
    // The constructor also rounds down to whole sample frames: 1323 loses one byte with 2-byte
    // frames, and 6402 loses two with 4-byte frames.
    EXPECT_EQ(AudioReframer(44100, 1, 44100, 1, 1323).frame_bytes(), 1322u);
    EXPECT_EQ(AudioReframer(16000, 1, 16000, 2, 6402).frame_bytes(), 6400u);
}

TEST(AudioReframer, StereoFortyEightKilohertzToSixteenKilohertzMono) {
    // One second in gives 16000 samples out, exactly five frames of 3200 samples, so nothing may
    // stay pending.
    AudioReframer r(48000, 2, 16000, 1, frame_bytes_for(16000, 1, 200));
    std::vector<float> x(48000 * 2);
    for (std::size_t i = 0; i < 48000; ++i) {
        // The channels differ in sign and period, so averaging the wrong pair of samples changes
        // the result.
        x[2 * i] = static_cast<float>(i % 1000) / 1000.0f;
        x[2 * i + 1] = -static_cast<float>(i % 300) / 700.0f;
    }
    const Reframed run = reframe(r, x, {960});  // 10 ms callbacks
    ASSERT_EQ(run.frames.size(), 5u);
    for (const auto& f : run.frames) EXPECT_EQ(f.size(), 6400u);
    EXPECT_TRUE(run.pending.empty());
    const auto y = pcm_of(run.frames);
    ASSERT_EQ(y.size(), 16000u);
    for (std::size_t j = 0; j < y.size(); ++j) {
        const float avg = 0.5f * (x[6 * j] + x[6 * j + 1]);  // every third averaged pair
        ASSERT_EQ(y[j], static_cast<std::int16_t>(avg * 32767.0f)) << j;
    }
}

TEST(AudioReframer, FortyFourKilohertzInterpolatesWithAnExactStep) {
    // N = 441, D = 160: output 1 lies at 2 + 121/160, output 2 at 5 + 82/160.
    AudioReframer r(44100, 1, 16000, 1, 2);
    // On a ramp the output value tells the position it was read from: position 2.75625 gives
    // 0.0275625. The 2-byte frame size makes each output sample a frame of its own, so none stays
    // hidden in the pending bytes.
    std::vector<float> x(20);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) / 100.0f;
    const auto y = pcm_of(reframe(r, x, {20}).frames);
    ASSERT_GE(y.size(), 3u);
    EXPECT_EQ(y[0], 0);
    EXPECT_EQ(y[1], 903);   // 0.0275625 × 32767
    EXPECT_EQ(y[2], 1806);  // 0.055125 × 32767
}

TEST(AudioReframer, AnOutputBetweenTwoCallsInterpolatesFromThePreviousCallsLastSample) {
    // 48000 → 32000 (N = 3, D = 2): outputs at 0, 1.5, 3, 4.5.
    AudioReframer r(48000, 1, 32000, 1, 2);
    AudioOnsetProbe probe(32000);
    // Only output 0 can be made here, 0.1 × 32767 = 3276.7, truncated. Output 1.5 needs input 2,
    // which has not arrived.
    EXPECT_EQ(pcm_of(r.reframe_samples("s", std::vector<float>{0.1f, 0.2f}, probe)), (std::vector<std::int16_t>{3276}));
    // Position 1.5 lies halfway between the earlier call's 0.2 and the new 0.4, about 0.3.
    // Position 3 is exactly the sample 0.5.
    EXPECT_EQ(pcm_of(r.reframe_samples("s", std::vector<float>{0.4f, 0.5f, 0.6f}, probe)),
              (std::vector<std::int16_t>{static_cast<std::int16_t>((0.2f + 0.5f * (0.4f - 0.2f)) * 32767.0f), 16383}));
    // Output 4.5 falls after the last sample: the flush gives the last sample unchanged.
    EXPECT_EQ(pcm_of(r.flush("s", probe)), (std::vector<std::int16_t>{static_cast<std::int16_t>(0.6f * 32767.0f)}));
    // The first flush used up the held-back output, so a second one must not repeat it.
    EXPECT_TRUE(r.flush("s", probe).empty());
}

TEST(AudioReframer, OutputDoesNotDependOnHowTheInputIsSplit) {
    struct Case {
        std::uint32_t in_rate;
        std::uint16_t in_ch;
        std::uint32_t out_rate;
        std::uint16_t out_ch;
    };
    // The cases cover whole-number and fractional ratios, upsampling, equal rates, and mixing down
    // two or four channels.
    for (const Case& c : {Case{44100, 1, 16000, 1}, Case{44100, 2, 16000, 1}, Case{48000, 2, 16000, 1},
                          Case{22050, 2, 16000, 2}, Case{8000, 1, 16000, 1}, Case{11025, 1, 16000, 2},
                          Case{16000, 1, 16000, 1}, Case{96000, 4, 16000, 1}}) {
        const std::uint64_t fb = frame_bytes_for(c.out_rate, c.out_ch, 200);
        // About 1.5 s plus 7 sample frames fills seven 200 ms frames and part of an eighth, so the
        // pending bytes are compared with real content too.
        const auto x = noise(c.in_rate * c.in_ch * 3 / 2 + c.in_ch * 7, c.in_rate);
        AudioReframer whole(c.in_rate, c.in_ch, c.out_rate, c.out_ch, fb);
        const Reframed a = reframe(whole, x, {x.size()});
        ASSERT_FALSE(a.frames.empty());
        // Piece sizes are multiples of the channel count, so no call splits a sample frame. With
        // one sample frame per call, both neighbours of an interpolated output always come from
        // different calls.
        for (const std::vector<std::size_t>& pieces :
             {std::vector<std::size_t>{c.in_ch}, std::vector<std::size_t>{441u * c.in_ch, 7u * c.in_ch},
              std::vector<std::size_t>{960u * c.in_ch, 1u * c.in_ch, 33u * c.in_ch}}) {
            // A reframer carries its position and pending bytes between calls, so each split needs
            // a fresh one.
            AudioReframer split(c.in_rate, c.in_ch, c.out_rate, c.out_ch, fb);
            const Reframed b = reframe(split, x, pieces);
            EXPECT_EQ(b.frames, a.frames) << c.in_rate << "x" << c.in_ch << " -> " << c.out_rate << "x" << c.out_ch;
            EXPECT_EQ(b.pending, a.pending);
        }
    }
}

TEST(AudioReframer, StereoAtAnotherRateIsResampledPerChannel) {
    // 32000 → 16000 stereo keeps every second frame with its channels apart.
    AudioReframer r(32000, 2, 16000, 2, 4);
    // Left rises by 0.01 per frame while right stays at -0.5, so any mixing of the two shows up in
    // both.
    std::vector<float> x;
    for (int i = 0; i < 8; ++i) {
        x.push_back(0.01f * static_cast<float>(i + 1));
        x.push_back(-0.5f);
    }
    const auto l = static_cast<std::int16_t>(0.01f * 32767.0f);
    // Output frame 1 is input frame 2, whose left value is 0.03.
    const auto l3 = static_cast<std::int16_t>(0.03f * 32767.0f);
    const auto y = pcm_of(reframe(r, x, {x.size()}).frames);
    ASSERT_GE(y.size(), 4u);
    EXPECT_EQ(y[0], l);
    EXPECT_EQ(y[1], -16383);
    EXPECT_EQ(y[2], l3);
    EXPECT_EQ(y[3], -16383);

    // At any ratio each channel comes out as if it were resampled alone.
    const auto s = noise(44100 * 2, 5);
    std::vector<float> left, right;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        left.push_back(s[i]);
        right.push_back(s[i + 1]);
    }
    AudioReframer stereo(44100, 2, 16000, 2, 4);
    AudioReframer mono_l(44100, 1, 16000, 1, 2);
    AudioReframer mono_r(44100, 1, 16000, 1, 2);
    // 882 interleaved values are 441 sample frames, so the stereo and mono runs are cut at the
    // same points in time.
    const auto st = pcm_of(reframe(stereo, s, {882}).frames);
    const auto ml = pcm_of(reframe(mono_l, left, {441}).frames);
    const auto mr = pcm_of(reframe(mono_r, right, {441}).frames);
    ASSERT_EQ(st.size(), 2 * ml.size());
    for (std::size_t j = 0; j < ml.size(); ++j) {
        ASSERT_EQ(st[2 * j], ml[j]) << j;
        ASSERT_EQ(st[2 * j + 1], mr[j]) << j;
    }
}

TEST(AudioReframer, AMonoSourceForAStereoTargetIsDuplicated) {
    // Equal rate, whole-number ratio and interpolation are each tried, as duplication must hold
    // for all three.
    for (std::uint32_t in_rate : {16000u, 48000u, 44100u}) {
        const auto x = noise(in_rate / 2, in_rate);
        AudioReframer stereo(in_rate, 1, 16000, 2, 4);
        AudioReframer mono(in_rate, 1, 16000, 1, 2);
        const auto st = pcm_of(reframe(stereo, x, {480}).frames);
        const auto m = pcm_of(reframe(mono, x, {480}).frames);
        ASSERT_EQ(st.size(), 2 * m.size());
        for (std::size_t j = 0; j < m.size(); ++j) {
            ASSERT_EQ(st[2 * j], m[j]);
            ASSERT_EQ(st[2 * j + 1], m[j]);
        }
    }
}

TEST(AudioReframer, ConversionClampsScalesAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Scaling by 32767 makes -1.0 give -32767, not -32768. The value -0.00003 scales to about
    // -0.98, which truncation turns into 0 where rounding would give -1. NaN becomes silence.
    const std::vector<float> x{1.0f, -1.0f, 2.0f, -3.0f, 0.5f, -0.5f, nan, 0.00001f, -0.00003f, 1e30f};
    const std::vector<std::int16_t> expected{32767, -32767, 32767, -32767, 16383, -16383, 0, 0, 0, 32767};
    // Two bytes for each input sample make the frame exactly as long as the input, so it comes out
    // of the single call without a flush.
    AudioReframer r(16000, 1, 16000, 1, 2 * x.size());
    AudioOnsetProbe probe(16000);
    EXPECT_EQ(pcm_of(r.reframe_samples("s", x, probe)), expected);
}

TEST(AudioReframer, PendingBytesHoldThePartialFrame) {
    AudioReframer r(16000, 1, 16000, 1, 6400);
    AudioOnsetProbe probe(16000);
    // A frame is 3200 samples. 3000 samples leave 6000 bytes waiting; 300 more make 6600, which is
    // one frame and 200 bytes.
    EXPECT_TRUE(r.reframe_samples("s", std::vector<float>(3000, 0.25f), probe).empty());
    EXPECT_EQ(r.pending_bytes().size(), 6000u);
    EXPECT_EQ(r.reframe_samples("s", std::vector<float>(300, 0.25f), probe).size(), 1u);
    EXPECT_EQ(r.pending_bytes().size(), 200u);
    // reframe_samples has already handed out the complete frame, so draining finds only the
    // partial one and leaves it in place.
    EXPECT_TRUE(r.drain_complete_frames().empty());
    EXPECT_TRUE(r.flush("s", probe).empty());  // same rate: nothing held back
    EXPECT_EQ(r.take_pending_bytes().size(), 200u);
    EXPECT_TRUE(r.pending_bytes().empty());
}

TEST(AudioReframer, AZeroFrameSizeGivesNoFrames) {
    AudioReframer r(48000, 1, 16000, 1, 0);
    AudioOnsetProbe probe(16000);
    EXPECT_TRUE(r.reframe_samples("s", noise(48000, 1), probe).empty());
    EXPECT_TRUE(r.drain_complete_frames().empty());
    EXPECT_TRUE(r.flush("s", probe).empty());
    // With no frame size the audio is dropped instead of piling up as pending bytes.
    EXPECT_TRUE(r.pending_bytes().empty());
}

TEST(Pcm16le, BytesToSamples) {
    // Five little-endian pairs and an odd byte, 0x42, which is ignored. The divisor is 32768, so
    // 0x8000 maps to exactly -1 and 0x7fff stays just below 1. The reframer scales by 32767, so
    // going there and back is not exact.
    const std::vector<std::uint8_t> b{0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0x01, 0x00, 0xff, 0xff, 0x42};
    const auto s = pcm16le_to_samples(b);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0], -1.0f);
    EXPECT_EQ(s[1], 32767.0f / 32768.0f);
    EXPECT_EQ(s[2], 0.0f);
    EXPECT_EQ(s[3], 1.0f / 32768.0f);
    EXPECT_EQ(s[4], -1.0f / 32768.0f);
    EXPECT_TRUE(pcm16le_to_samples({}).empty());
}

// --- onset probe --------------------------------------------------------------------------------

TEST(AudioOnsetProbe, ReportsDigitalAndSpeechOnsetOnce) {
    // 16 kHz: silence, a faint hum from 1.0 s (above 0.0001, RMS below 0.01), speech from 1.2 s.
    std::vector<float> x(16000 * 2, 0.0f);
    for (std::size_t i = 16000; i < 19200; ++i) x[i] = 0.001f;
    for (std::size_t i = 19200; i < x.size(); ++i) x[i] = 0.1f * std::sin(static_cast<float>(i) * 0.2f);
    AudioOnsetProbe probe(16000);
    std::optional<std::string> summary;
    std::size_t calls_with_summary = 0;
    // Each call brings 100 ms, five whole 20 ms windows of 320 samples.
    for (std::size_t off = 0; off < x.size(); off += 1600) {
        if (auto s = probe.observe(std::span(x).subspan(off, 1600))) {
            summary = s;
            ++calls_with_summary;
            // Speech starts at sample 19200, the first sample of this call, so its first window
            // already completes the report.
            EXPECT_EQ(off, 19200u) << "reported in the call that completed the first speech window";
        }
    }
    EXPECT_EQ(calls_with_summary, 1u);
    EXPECT_EQ(summary, "onset: leading digital silence 1000ms, first speech-level audio at 1200ms");
    EXPECT_TRUE(probe.reported());
}

TEST(AudioOnsetProbe, SpeechWindowsStartOnTwentyMillisecondBoundaries) {
    // A loud burst in the middle of the window [320, 640) is dated at the window's first sample.
    std::vector<float> x(960, 0.0f);
    // The two onsets have different resolution: the digital one is the sample itself, 500 / 16000
    // = 31.25 ms, while speech takes the window start, 320 / 16000 = 20 ms. Speech can thus be
    // dated before the digital onset.
    for (std::size_t i = 500; i < 560; ++i) x[i] = 0.5f;
    AudioOnsetProbe probe(16000);
    EXPECT_EQ(probe.observe(x), "onset: leading digital silence 31ms, first speech-level audio at 20ms");
}

TEST(AudioOnsetProbe, SilenceIsReportedOnceThreeSecondsHaveBeenSeen) {
    struct Case {
        std::size_t piece;
        const char* summary;
    };
    // The time given is all the audio seen when the limit is passed. Pieces of 1 s reach 3000 ms
    // exactly; pieces of 700 ms stand at 2800 ms after four calls and report 3500 ms after the
    // fifth.
    for (const Case& c : {Case{16000, "onset: leading digital silence none in 3000ms, first speech-level audio at none in 3000ms"},
                          Case{11200, "onset: leading digital silence none in 3500ms, first speech-level audio at none in 3500ms"}}) {
        AudioOnsetProbe probe(16000);
        const std::vector<float> silence(c.piece, 0.0f);
        std::vector<std::string> reports;
        // Eight calls go well past the limit, so a repeated report would be counted.
        for (int i = 0; i < 8; ++i)
            if (auto s = probe.observe(silence)) reports.push_back(*s);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], c.summary);
    }
    // A faint but non-zero signal has a digital onset and no speech.
    AudioOnsetProbe faint(8000);
    std::vector<float> x(24000, 0.0f);
    for (std::size_t i = 4000; i < x.size(); ++i) x[i] = 0.0005f;
    EXPECT_EQ(faint.observe(x), "onset: leading digital silence 500ms, first speech-level audio at none in 3000ms");
}

TEST(AudioReframer, LogsTheOnsetSummaryWithTheSessionId) {
    AudioReframer r(48000, 1, 16000, 1, 6400);
    // The probe's rate is the output rate. Input sample 960 at 48 kHz becomes output sample 320,
    // which is 20 ms at 16 kHz; counting input samples would give 60 ms.
    AudioOnsetProbe probe(16000);
    std::vector<float> x(4800, 0.0f);
    for (std::size_t i = 960; i < x.size(); ++i) x[i] = 0.3f;
    testing::internal::CaptureStderr();
    r.reframe_samples("sess-42", x, probe);
    // The second call holds silence and sound again, but the exact match below allows one log line
    // only.
    r.reframe_samples("sess-42", x, probe);
    const std::string err = kiv::test::captured_stderr();
    EXPECT_EQ(err, "[kiv-runtime][capture] sess-42 onset: leading digital silence 20ms, first speech-level audio at 20ms\n");
}

// --- Opus uplink encoder ------------------------------------------------------------------------

std::vector<std::vector<std::uint8_t>> split(const std::vector<std::uint8_t>& payload) {
    // A payload is a run of packets, each behind a two-byte big-endian length: 0x01 0x2c announces
    // 300 bytes.
    std::vector<std::vector<std::uint8_t>> packets;
    std::size_t i = 0;
    while (i < payload.size()) {
        EXPECT_LE(i + 2, payload.size());
        // EXPECT_LE records a failure but carries on, and ASSERT macros cannot be used in a
        // function that returns a value, so the explicit break prevents reading past the end.
        if (i + 2 > payload.size()) break;
        const std::size_t n = std::size_t{payload[i]} << 8 | payload[i + 1];
        EXPECT_GT(n, 0u);
        EXPECT_LE(i + 2 + n, payload.size());
        if (i + 2 + n > payload.size()) break;
        packets.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(i + 2),
                             payload.begin() + static_cast<std::ptrdiff_t>(i + 2 + n));
        i += 2 + n;
    }
    return packets;
}

TEST(OpusUplinkEncoder, RefusesUnsupportedFormats) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        const char* error;
    };
    for (const Case& c : {Case{44100, 1, "Unsupported Opus rate 44100"}, Case{0, 1, "Unsupported Opus rate 0"},
                          Case{16000, 3, "Unsupported Opus channel count 3"},
                          Case{16000, 0, "Unsupported Opus channel count 0"}}) {
        auto e = OpusUplinkEncoder::create(c.rate, c.channels);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().full(), c.error);
    }
    // These are the five sample rates libopus itself accepts.
    for (std::uint32_t rate : {8000u, 12000u, 16000u, 24000u, 48000u})
        for (std::uint16_t ch : {1, 2}) EXPECT_TRUE(OpusUplinkEncoder::create(rate, ch).has_value());
}

TEST(OpusUplinkEncoder, RefusesFramesThatAreNotWholePackets) {
    auto enc = OpusUplinkEncoder::create(16000, 1);
    ASSERT_TRUE(enc);
    // A packet is 320 samples or 640 bytes here. 6000 bytes would be 9.375 packets, 639 and 641
    // miss by one byte, and an empty frame is refused although 0 is a multiple of 640.
    for (std::size_t len : {std::size_t{6000}, std::size_t{0}, std::size_t{639}, std::size_t{641}}) {
        auto r = enc->encode_frame(std::vector<std::uint8_t>(len, 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), fmt::format("PCM frame of {} bytes is not a whole number of 20 ms packets", len));
    }
    auto stereo = OpusUplinkEncoder::create(48000, 2);
    ASSERT_TRUE(stereo);
    // At 48 kHz stereo a packet takes 960 × 2 × 2 = 3840 bytes, so 1920 is only half of one.
    EXPECT_FALSE(stereo->encode_frame(std::vector<std::uint8_t>(1920, 0)));
    EXPECT_TRUE(stereo->encode_frame(std::vector<std::uint8_t>(3840, 0)));
}

TEST(OpusUplinkEncoder, TenPacketsPerFrameThatDecodeBackToTheInput) {
    auto enc = OpusUplinkEncoder::create(16000, 1);
    ASSERT_TRUE(enc);
    int err = 0;
    // One decoder serves all ten frames because Opus decoding depends on the packets before it.
    OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<float> input, output;
    std::vector<float> pcm(5760);
    for (int frame = 0; frame < 10; ++frame) {
        std::vector<std::int16_t> s(3200);
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Time runs on across frames, so the tones have no jump at the 200 ms boundaries.
            const double t = static_cast<double>(frame * 3200 + static_cast<int>(i)) / 16000.0;
            // The two amplitudes add up to at most 16000, well inside the 16-bit range.
            s[i] = static_cast<std::int16_t>(12000.0 * std::sin(2 * M_PI * 440.0 * t) + 4000.0 * std::sin(2 * M_PI * 1250.0 * t));
            input.push_back(static_cast<float>(s[i]) / 32768.0f);
        }
        auto payload = enc->encode_frame(le_bytes(s));
        ASSERT_TRUE(payload) << payload.error().full();
        const auto packets = split(*payload);
        ASSERT_EQ(packets.size(), 10u);
        std::size_t total = 0;
        for (const auto& p : packets) {
            total += 2 + p.size();
            EXPECT_EQ(opus_packet_get_nb_samples(p.data(), static_cast<opus_int32>(p.size()), 16000), 320);
            const int n = opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 5760, 0);
            ASSERT_EQ(n, 320);
            output.insert(output.end(), pcm.begin(), pcm.begin() + n);
        }
        // Prefixes and packets together must account for the whole payload, with no bytes left
        // over.
        EXPECT_EQ(total, payload->size());
    }
    opus_decoder_destroy(dec);
    // Best alignment within 20 ms (the codec delays its output by its look-ahead).
    double best = -1;
    for (std::size_t lag = 0; lag < 320; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        // The first 200 ms are left out of the comparison. Dividing by the energies makes the
        // score independent of loudness; 1 would mean an exactly scaled copy.
        for (std::size_t i = 3200; i + lag < output.size(); ++i) {
            xy += input[i] * output[i + lag];
            xx += input[i] * input[i];
            yy += output[i + lag] * output[i + lag];
        }
        best = std::max(best, xy / std::sqrt(xx * yy));
    }
    EXPECT_GT(best, 0.9);
}

TEST(OpusUplinkEncoder, StereoPacketsAndVariableSizes) {
    auto enc = OpusUplinkEncoder::create(48000, 2);
    ASSERT_TRUE(enc);
    // This count includes both channels: 960 per channel times 2.
    EXPECT_EQ(enc->packet_samples(), 1920u);
    // 40 ms: silence then loud noise; with variable bit rate the two packets differ in size.
    std::vector<std::int16_t> s(3840, 0);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> d(-20000, 20000);
    for (std::size_t i = 1920; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(d(rng));
    auto payload = enc->encode_frame(le_bytes(s));
    ASSERT_TRUE(payload);
    const auto packets = split(*payload);
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& p : packets) EXPECT_EQ(opus_packet_get_nb_channels(p.data()), 2);
    // At a constant bit rate both packets would be about equally long and this check would fail.
    EXPECT_LT(packets[0].size() * 2, packets[1].size());
}

}  // namespace
}  // namespace kiv::uplink_codec
