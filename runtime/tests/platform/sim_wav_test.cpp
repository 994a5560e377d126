// The simulated microphone's WAV files: which encodings and formats it plays, how float samples are
// bounded, and the exact texts of what it refuses.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/audio_fixtures.hpp"
#include "platform/sim/audio.hpp"

namespace kiv::platform::sim {
namespace {

using test::Bytes;

// Copies byte for byte, zero bytes included, because parse_wav is given text rather than a byte
// vector.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Stores each float's bit pattern instead of converting its value, so NaN and infinity reach the
// parser as they are.
Bytes float_bytes(const std::vector<float>& v) {
    Bytes b;
    for (float x : v) test::put32(b, std::bit_cast<std::uint32_t>(x));
    return b;
}

TEST(SimWav, PlaysSixteenBitAndBoundedFloatInWholeFrames) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        test::WavSpec spec;
        Bytes data;
        std::uint16_t channels;
        std::vector<float> samples;
    };
    // Sixteen-bit samples are divided by 32768: 0x4000 gives 0.5 and -0x8000 gives -1. The third
    // stereo sample, 0x2000, has no partner for the right channel and is dropped. Floats beyond
    // the range are clamped, 2.0 to 1 and -3.0 to -1, but infinity becomes 0 like NaN, not 1.
    const Case cases[] = {
        {"16-bit stereo, the partial last frame left out",
         {1, 2, 8000, 16},
         test::pcm16_bytes({0x4000, -0x4000, 0x2000}),
         2,
         {0.5f, -0.5f}},
        {"float clamped, non-finite silent",
         {3, 1, 44100, 32},
         float_bytes({2.0f, -3.0f, std::nanf(""), inf, 0.25f}),
         1,
         {1.0f, -1.0f, 0.0f, 0.0f, 0.25f}},
        {"extensible 16-bit", {0xFFFE, 1, 16000, 16, 1}, test::pcm16_bytes({-0x8000}), 1, {-1.0f}},
    };
    for (const auto& c : cases) {
        auto r = parse_wav(as_text(test::wav_bytes(c.spec, c.data)));
        ASSERT_TRUE(r) << c.what << ": " << r.error().full();
        EXPECT_EQ(r->sample_rate, c.spec.rate) << c.what;
        EXPECT_EQ(r->channels, c.channels) << c.what;
        // Exact comparison of floats works here because all the expected values are exactly
        // representable in binary.
        EXPECT_EQ(r->samples, c.samples) << c.what;
    }
}

TEST(SimWav, RefusesWhatACaptureDoesNotDeliver) {
    const Bytes pcm = test::pcm16_bytes({1, 2, 3, 4});
    struct Case {
        test::WavSpec spec;
        std::string message;
    };
    // The sample data is the same in each row, so the header alone decides. Width is judged
    // together with format: 32 bits are refused for format 1 but played for format 3 in the test
    // above.
    const Case cases[] = {
        {{1, 1, 8000, 8}, "unsupported sample encoding (format 1, 8 bits)"},
        {{1, 1, 8000, 24}, "unsupported sample encoding (format 1, 24 bits)"},
        {{1, 1, 8000, 32}, "unsupported sample encoding (format 1, 32 bits)"},
        {{1, 65, 8000, 16}, "unsupported channel count 65"},
        {{1, 1, 0, 16}, "unsupported sample rate 0"},
        {{1, 1, 2'000'000, 16}, "unsupported sample rate 2000000"},
    };
    for (const auto& c : cases) {
        auto r = parse_wav(as_text(test::wav_bytes(c.spec, pcm)));
        // Fatal, as reading error() from a successful result is not allowed.
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().full(), c.message);
    }
    // The WAVE tag is in its place, yet the differing first tag is enough for refusal.
    EXPECT_EQ(parse_wav("RIFX....WAVE").error().full(), "not a RIFF WAVE file");
}

}  // namespace
}  // namespace kiv::platform::sim
