// What every implementation of platform/audio_io.hpp must do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>

#include "platform/audio.hpp"
#include "platform/audio_io.hpp"
#include "platform/contract/desktop.hpp"

namespace kiv::platform::audio_io {
namespace {

using AudioIoContract = test::desktop::ContractTest;

// This layer and the HAL layer must describe the same device alike, as the device's id is used for
// lookups in both.
TEST_F(AudioIoContract, TheDefaultInputIsOneOfTheDevicesWithTheHalsIdentity) {
    const auto device = default_input_device();
    ASSERT_TRUE(device);
    EXPECT_TRUE(supports_input(*device));
    const auto all = devices();
    ASSERT_TRUE(all);
    EXPECT_NE(std::find(all->begin(), all->end(), *device), all->end());
    // The two sides fall back to different strings, so two failed reads do not pass as equal.
    EXPECT_EQ(identity(*device).value_or(""), audio::device_uid(device->id).value_or("?"));
    EXPECT_EQ(description_name(*device).value_or(""), audio::device_name(device->id).value_or("?"));
    const auto config = default_input_config(*device);
    ASSERT_TRUE(config);
    EXPECT_GT(config->sample_rate, 0u);
    EXPECT_GT(config->channels, 0u);
}

// A callback of the configuration's sample format that counts the samples it is given.
DataCallback counting(SampleFormat format, std::atomic<std::size_t>& samples) {
    // One generic counter serves every sample type. It holds a reference to the caller's counter,
    // which must therefore outlive the stream that owns the callback.
    auto count = [&samples](auto span) { samples += span.size(); };
    // The element type of the callback must match the format the stream is built with; formats
    // other than the two integer ones listed are taken as float.
    switch (format) {
        case SampleFormat::I16: return [count](std::span<const std::int16_t> s) { count(s); };
        case SampleFormat::U16: return [count](std::span<const std::uint16_t> s) { count(s); };
        default: return [count](std::span<const float> s) { count(s); };
    }
}

// Follows a stream through its life: silent when built, running after play(), silent again once
// destroyed.
TEST_F(AudioIoContract, AStreamDeliversSamplesAfterPlayAndNoneOnceDropped) {
    test::desktop::plug_in_microphone("ContractMic", "Contract Mic", true);
    const auto device = default_input_device();
    ASSERT_TRUE(device);
    const auto config = default_input_config(*device);
    ASSERT_TRUE(config);
    // Declared outside the inner block so that it outlives the stream, whose callback writes to
    // it.
    std::atomic<std::size_t> samples = 0;
    {
        auto stream = build_input_stream(*device, *config, counting(config->sample_format, samples),
                                         [](std::string_view) {});
        ASSERT_TRUE(stream) << stream.error().message();
        // Gives a stream that starts too early time to show itself before the count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(samples.load(), 0u) << "nothing before play";
        ASSERT_TRUE(stream->play());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Waits for a tenth of the sample rate, 4800 samples at 48000 Hz, and gives up after five
        // seconds. The count is of samples and not of frames.
        while (samples < config->sample_rate / 10 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(samples.load(), config->sample_rate / 10);
    }
    // The block above has ended, so the stream is already destroyed. A callback still running
    // after that would raise the count during the pause.
    const std::size_t at_drop = samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(samples.load(), at_drop);
}

}  // namespace
}  // namespace kiv::platform::audio_io
