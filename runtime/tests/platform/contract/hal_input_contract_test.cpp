// What every implementation of platform/hal_input.hpp must do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/audio.hpp"
#include "platform/contract/desktop.hpp"
#include "platform/hal_input.hpp"

namespace kiv::platform::hal_input {
namespace {

// What the unit's callback writes and the test's thread reads. The counters are atomic for that
// reason; channels is set before the unit starts and stays the same while it runs.
struct Capture {
    std::uint32_t channels = 1;
    std::atomic<std::uint64_t> frames = 0;
    std::atomic<int> render_errors = 0;
    std::vector<float> buffer = std::vector<float>(64 * 1024);

    static OSStatus on_input(void* context, UnitId unit, std::uint32_t frames) {
        auto* self = static_cast<Capture*>(context);
        // The buffer holds 65536 floats, which is 32768 frames of two channels. Widening before
        // the multiplication keeps a large frame count from overflowing 32 bits and passing the
        // check.
        if (std::size_t{frames} * self->channels > self->buffer.size()) return kAudioUnitErr_TooManyFramesToProcess;
        // The callback is only told that input is ready; the samples are fetched by this call,
        // into a span of exactly frames times channels.
        auto rendered = render(unit, kInputElement, frames,
                               std::span<float>(self->buffer.data(), std::size_t{frames} * self->channels));
        if (!rendered) ++self->render_errors;
        else self->frames += frames;
        // A render error is counted but not returned, so the test can report it at the end.
        return 0;
    }
};

TEST(HalInputContract, AUnitOnTheDefaultInputCallsBackUntilStopped) {
    test::desktop::reset();
    test::desktop::plug_in_microphone("ContractMic", "Contract Mic", true);
    const auto device = audio::default_input_device();
    ASSERT_TRUE(device);
    const auto unit = new_hal_output_unit();
    ASSERT_TRUE(unit);
    // The unit is initialized before its I/O, device and format are set, so an implementation must
    // accept those changes on an initialized unit.
    ASSERT_TRUE(initialize(*unit));
    // Capture only: input is switched on and output off.
    ASSERT_TRUE(set_enable_io(*unit, UnitScope::Input, kInputElement, true));
    ASSERT_TRUE(set_enable_io(*unit, UnitScope::Output, kOutputElement, false));
    ASSERT_TRUE(set_current_device(*unit, *device));
    // The input scope of the input element is the device's side, so this is read after the device
    // is chosen. The output scope of the same element, used below, is the side the callback
    // receives.
    const auto hardware = stream_format(*unit, UnitScope::Input, kInputElement);
    ASSERT_TRUE(hardware);
    EXPECT_EQ(hardware->sample_rate, audio::nominal_sample_rate(*device).value_or(-1));
    Capture capture;
    capture.channels = hardware->channels_per_frame;
    // Rate and channel count stay those of the hardware. Only the sample layout changes, to
    // interleaved 32-bit floats, which is what the capture buffer expects.
    StreamFormat client = *hardware;
    client.bits_per_channel = 32;
    client.is_float = client.is_packed = client.is_interleaved = true;
    ASSERT_TRUE(set_stream_format(*unit, UnitScope::Output, kInputElement, client));
    EXPECT_EQ(stream_format(*unit, UnitScope::Output, kInputElement), client);
    ASSERT_TRUE(set_input_callback(*unit, &Capture::on_input, &capture));
    ASSERT_TRUE(start(*unit));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for a tenth of a second of sound, 4800 frames at 48000 Hz, for at most five seconds.
    while (capture.frames < hardware->sample_rate / 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(stop(*unit));
    EXPECT_GE(capture.frames.load(), hardware->sample_rate / 10);
    EXPECT_EQ(capture.render_errors.load(), 0);
    // Taken after stop() has returned, so frames that arrive during the pause would show as a
    // difference.
    const auto at_stop = capture.frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(capture.frames.load(), at_stop);
    // The unit holds a pointer to the local capture, so it is disposed of before that goes out of
    // scope.
    EXPECT_TRUE(dispose(*unit));
    test::desktop::reset();
}

}  // namespace
}  // namespace kiv::platform::hal_input
