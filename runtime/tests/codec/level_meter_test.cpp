#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "level_meter.hpp"

namespace kiv::level_meter {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(LevelMeter, AnEmptyBufferShowsNothing) {
    LevelBuffer b(16000);
    EXPECT_EQ(b.bars(), (std::array<float, 16>{}));
    EXPECT_EQ(b.recent_peak(), 0.0f);
    b.append({});
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.recent_peak(), 0.0f);
}

TEST(LevelMeter, TenSamplesGiveOneBarEach) {
    LevelBuffer b(16000);
    const std::vector<float> x{0.1f, -0.3f, 0.05f, kNaN, -0.2f, 0.0f, 1.5f, -0.01f, 0.25f, -0.125f};
    b.append(x);
    const auto bars = b.bars();
    const std::array<float, 10> expected{0.4f, 1.0f, 0.2f, 0.0f, 0.8f, 0.0f, 1.0f, 0.04f, 1.0f, 0.5f};
    for (std::size_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(bars[i], expected[i]) << "bar " << i;
    for (std::size_t i = 10; i < 16; ++i) EXPECT_EQ(bars[i], 0.0f) << "bar " << i;
    EXPECT_FLOAT_EQ(b.recent_peak(), 1.0f);
}

TEST(LevelMeter, SixteenKilohertzMonoAfterTwoSeconds) {
    LevelBuffer b(16000);
    std::vector<float> x(32000, 0.0f);
    // One spike per 1000-sample bar of the last second; spikes in the first second must be gone.
    for (std::size_t i = 0; i < 16; ++i) x[16000 + i * 1000 + 999 - i * 37] = -0.01f * static_cast<float>(i + 1);
    x[500] = 1.0f;
    for (std::size_t off = 0; off < x.size(); off += 160) b.append(std::span(x).subspan(off, 160));
    EXPECT_EQ(b.block_count(), 125u);
    const auto bars = b.bars();
    for (std::size_t i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(bars[i], 0.04f * static_cast<float>(i + 1)) << "bar " << i;
    // The recent peak covers the last 1280 samples.
    EXPECT_FLOAT_EQ(b.recent_peak(), 0.64f);  // bar 15's spike (x[31444]) is inside, bar 14's (x[30481]) is not

    LevelBuffer edge(16000);
    std::vector<float> y(16000, 0.0f);
    y[16000 - 1280] = 0.2f;
    y[16000 - 1281] = 0.25f;
    edge.append(y);
    EXPECT_FLOAT_EQ(edge.recent_peak(), 0.8f);
}

TEST(LevelMeter, FortyEightKilohertzStereoSpans) {
    LevelBuffer b(96000);
    std::vector<float> x(96000 * 3, 0.0f);
    const std::size_t t = x.size();
    // Bar 0 covers [t − 96000, t − 90000): a value just before it belongs to no bar.
    x[t - 96000 - 1] = 1.0f;
    x[t - 96000] = 0.1f;
    x[t - 90000] = 0.2f;  // first sample of bar 1
    x[t - 7680] = 0.15f;  // oldest sample of the recent peak
    x[t - 7681] = 0.24f;
    for (std::size_t off = 0; off < t; off += 960) b.append(std::span(x).subspan(off, 960));
    const auto bars = b.bars();
    EXPECT_FLOAT_EQ(bars[0], 0.4f);
    EXPECT_FLOAT_EQ(bars[1], 0.8f);
    EXPECT_FLOAT_EQ(bars[14], 0.96f);  // [t − 12000, t − 6000) holds both late values
    EXPECT_FLOAT_EQ(b.recent_peak(), 0.6f);
}

TEST(LevelMeter, OneBufferLongerThanTheWindowKeepsOnlyItsEnd) {
    LevelBuffer b(1000);
    std::vector<float> x(2500, 0.0f);
    x[1499] = 1.0f;  // just before the last 1000
    x[1500] = 0.05f;
    b.append(x);
    EXPECT_EQ(b.size(), 1000u);
    EXPECT_FLOAT_EQ(b.bars()[0], 0.2f);
    for (float v : b.bars()) EXPECT_LE(v, 0.2f);
}

TEST(LevelMeter, NewestSamplesBeyondSixteenSpansFallIntoNoBar) {
    // Window 1000: spans of 62 samples cover 992; the newest 8 are in no bar but in the recent peak.
    LevelBuffer b(1000);
    std::vector<float> x(1000, 0.0f);
    x[995] = 0.2f;
    b.append(x);
    EXPECT_EQ(b.bars(), (std::array<float, 16>{}));
    EXPECT_FLOAT_EQ(b.recent_peak(), 0.8f);
}

TEST(LevelMeter, NaNNeverRaisesABar) {
    LevelBuffer b(4000);
    std::vector<float> x(10000, kNaN);
    b.append(x);
    EXPECT_EQ(b.bars(), (std::array<float, 16>{}));
    EXPECT_EQ(b.recent_peak(), 0.0f);
    x.assign(300, kNaN);
    x[299] = -0.1f;
    b.append(x);
    EXPECT_FLOAT_EQ(b.recent_peak(), 0.4f);
    const auto bars = b.bars();
    for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(bars[i], 0.0f) << "bar " << i;
    EXPECT_FLOAT_EQ(bars[15], 0.4f);
}

TEST(LevelMeter, ABarEndingOneSampleShortOfABlockDoesNotTakeThatBlocksPeak) {
    // Window 2032: bars span 127 samples, so bar 0 is block 0 without its last sample.
    LevelBuffer b(2032);
    std::vector<float> x(2032, 0.0f);
    x[127] = 1.0f;
    b.append(x);
    const auto bars = b.bars();
    EXPECT_EQ(bars[0], 0.0f);
    EXPECT_EQ(bars[1], 1.0f);
}

// Bars and peak from the definition, over the full history of appended samples.
std::pair<std::array<float, 16>, float> brute_force(const std::vector<float>& all, std::size_t window) {
    const std::size_t cap = (window + 127) / 128;
    // The buffer holds the last cap full blocks plus the partial one; count what it would hold.
    const std::size_t full = all.size() / 128;
    const std::size_t held_blocks = std::min(full, cap);
    const std::size_t t = held_blocks * 128 + all.size() % 128;
    const std::size_t base = all.size() - t;
    auto at = [&](std::size_t pos) { return all[base + pos]; };
    std::array<float, 16> bars{};
    const std::size_t start = t > window ? t - window : 0;
    const std::size_t len = t - start;
    if (len > 0) {
        const std::size_t m = std::max<std::size_t>(1, len / 16);
        const std::size_t c = (len + m - 1) / m;
        for (std::size_t i = 0; i < 16 && i < c; ++i) {
            float v = 0;
            for (std::size_t p = start + i * m; p < std::min(start + (i + 1) * m, t); ++p)
                if (std::fabs(at(p)) > v) v = std::fabs(at(p));
            bars[i] = std::min(v * 4.0f, 1.0f);
        }
    }
    float peak = 0;
    if (t > 0) {
        const std::size_t s = std::min(std::max<std::size_t>(1, window * 80 / 1000), window);
        float v = 0;
        for (std::size_t p = t > s ? t - s : 0; p < t; ++p)
            if (std::fabs(at(p)) > v) v = std::fabs(at(p));
        peak = std::min(v * 4.0f, 1.0f);
    }
    return {bars, peak};
}

TEST(LevelMeter, BlockPeaksGiveTheSameResultAsScanningEverySample) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> amp(-0.3f, 0.3f);
    std::uniform_int_distribution<std::size_t> len(0, 700);
    for (std::size_t window : {std::size_t{1}, std::size_t{100}, std::size_t{128}, std::size_t{129},
                               std::size_t{1000}, std::size_t{8000}, std::size_t{44100 * 2}}) {
        LevelBuffer b(window);
        std::vector<float> all;
        for (int call = 0; call < 400; ++call) {
            std::vector<float> x(len(rng));
            for (auto& v : x) v = amp(rng) * amp(rng) * 3;
            b.append(x);
            const std::size_t used = std::min(x.size(), window);
            all.insert(all.end(), x.end() - static_cast<std::ptrdiff_t>(used), x.end());
            if (call % 37 == 0 || call == 399) {
                const auto [bars, peak] = brute_force(all, window);
                ASSERT_EQ(b.bars(), bars) << "window " << window << " call " << call;
                ASSERT_EQ(b.recent_peak(), peak) << "window " << window << " call " << call;
            }
        }
        EXPECT_EQ(b.block_count(), (window + 127) / 128) << "window " << window;
    }
}

TEST(LevelMeter, AZeroWindowCountsAsOne) {
    LevelBuffer b(0);
    EXPECT_EQ(b.window(), 1u);
    b.append(std::vector<float>{0.5f, 0.1f});
    EXPECT_FLOAT_EQ(b.bars()[0], 0.4f);
    EXPECT_FLOAT_EQ(b.recent_peak(), 0.4f);
}

}  // namespace
}  // namespace kiv::level_meter
