// The one check of a requested uplink format: the edges of each bound, the frame that holds no whole
// sample and the frame that is too large, with the member names of the request that asked.
#include <gtest/gtest.h>

#include "online_asr/bridge.hpp"

namespace kiv::online_asr {
namespace {

TEST(UplinkFormat, BoundsAndWholeSamples) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint32_t frame_ms;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {16000, 1, 200, ""},
        {384000, 1, 10000, ""},   // 7,680,000 bytes
        {48000, 8, 10000, ""},    // 7,680,000 bytes
        {384000, 8, 1365, ""},    // 8,386,560 bytes: just within
        {384000, 8, 1366, "frameMs 1366 at sampleRate 384000 and channels 8 makes frames of 8392704 bytes, more than 8388608"},
        {384001, 1, 200, "sampleRate must be at most 384000"},
        {16000, 9, 200, "channels must be at most 8"},
        {16000, 1, 10001, "frameMs must be at most 10000"},
        {16000, 1, 4000000000u, "frameMs must be at most 10000"},
        {4294967295u, 1, 200, "sampleRate must be at most 384000"},
        {0, 1, 200, "sampleRate must be greater than 0"},
        {16000, 0, 200, "channels must be greater than 0"},
        {16000, 1, 0, "frameMs must be greater than 0"},
        {100, 1, 1, "frameMs 1 at sampleRate 100 holds no whole sample"},
        {500, 1, 1, "frameMs 1 at sampleRate 500 holds no whole sample"},  // one byte: half a sample
        {1000, 1, 1, ""},
        {1000, 2, 1, ""},                                                  // one stereo sample
        {500, 2, 1, "frameMs 1 at sampleRate 500 holds no whole sample"},  // half a stereo sample
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz × " << c.channels << ", " << c.frame_ms << " ms");
        auto r = validate_uplink_format(c.rate, c.channels, c.frame_ms, UplinkFormatNames{});
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.refusal);
        }
        // Session start and attach read the same members.
        OnlineAsrStartInput in;
        in.sample_rate = c.rate;
        in.channels = c.channels;
        in.frame_ms = c.frame_ms;
        EXPECT_EQ(static_cast<bool>(validate_start_input(in)), c.refusal.empty());
    }
    // The replay's names.
    auto replay = validate_uplink_format(100, 1, 1, {"targetSampleRate", "targetChannels", "frameMs"});
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().message(), "frameMs 1 at targetSampleRate 100 holds no whole sample");
}

}  // namespace
}  // namespace kiv::online_asr
