// Device lists, selection strings, direct-stream capture and the capture release, on the simulated
// audio hardware.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture.hpp"
#include "capture/capture_fixture.hpp"
#include "capture_routes.hpp"
#include "platform/sim/audio_io.hpp"
#include "support/runtime.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::capture {
namespace {

using capture_test::eventually;
using platform::sim::world;
using namespace std::chrono_literals;
namespace audio_io = platform::audio_io;

// The devices are chosen for their differences: a padded name, a blank name, several rates, and a
// default input that is not the first in the list.
class DevicesTest : public capture_test::SimAudioTest {
protected:
    // Built-in Microphone (41), Built-in Output (42), then USB-1 (43), an unnamed mic (44), Headset (45).
    void SetUp() override {
        // Has to come first, because it resets the simulated world and would remove the devices
        // added below.
        SimAudioTest::SetUp();
        ASSERT_TRUE(world().audio().add_input_device({"USB-1", "  USB Mic  ", 44100.0, 2, false}));
        ASSERT_TRUE(world().audio().add_input_device({"Nameless", " ", 48000.0, 1, false}));
        ASSERT_TRUE(world().audio().add_input_device({"Headset-1", "Headset", 16000.0, 1, true}));
    }
    // A failed lookup becomes text, so in a table of cases it shows up as a mismatch with its
    // reason instead of stopping the test.
    static std::string uid_of(const Result<audio_io::Device>& d) {
        if (!d) return "error: " + d.error().full();
        return audio_io::identity(*d).value_or("?");
    }
};

// The number is the position among all inputs, including the one left out for its blank name. That
// is why input-2 is missing and Headset is input-3. The padding around "USB Mic" is trimmed, and
// the output device takes no number.
TEST_F(DevicesTest, FallbackListNumbersEveryInputDevice) {
    EXPECT_EQ(list_stream_input_devices(), (std::vector<AudioDevice>{{"input-0", "Built-in Microphone", false},
                                                                     {"input-1", "USB Mic", false},
                                                                     {"input-3", "Headset", true}}));
    world().audio().inject_failure({"stream.devices", -1, 1, ""});
    // A failing device query gives an empty list here, not an error.
    EXPECT_TRUE(list_stream_input_devices().empty());
}

// A selection that names no usable input falls back to the default, Headset-1. Indexes follow the
// numbering of the fallback list, and the unnamed device can be chosen although that list leaves
// it out.
TEST_F(DevicesTest, SelectionStrings) {
    struct Case {
        const char* selection;
        const char* uid;
    };
    // The index may have a plus sign, but a negative, missing, non-numeric or overflowing one
    // means the default. After "wasapi:" comes a device uid, which must belong to an input.
    const Case cases[] = {
        {"input-0", "BuiltInMicrophoneDevice"},
        {"input-+2", "Nameless"},
        {"input-1", "USB-1"},
        {"input-3", "Headset-1"},
        {"input-4", "Headset-1"},     // past the end: the default
        {"input--1", "Headset-1"},
        {"input-", "Headset-1"},
        {"input-x", "Headset-1"},
        {"input-99999999999999999999999", "Headset-1"},
        {"wasapi:USB-1", "USB-1"},
        {"wasapi:BuiltInSpeakerDevice", "Headset-1"},  // no input: the default
        {"wasapi:", "Headset-1"},
        {"default", "Headset-1"},
        {"whatever", "Headset-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(uid_of(find_input_device(c.selection)), c.uid) << c.selection;
}

TEST_F(DevicesTest, NoDefaultInputIsAnError) {
    ASSERT_TRUE(world().audio().set_default_input(""));
    // Falling back needs a default device, so this selection now fails.
    auto d = find_input_device("whatever");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), kNoInputDevice);
    // A selection that finds its device directly does not need a default.
    EXPECT_EQ(uid_of(find_input_device("input-1")), "USB-1");
}

// The two lists differ in form: the hardware list has uid ids, untrimmed names and the unnamed
// device, while the fallback has numbered ids, trimmed names and leaves that device out. Comparing
// the whole body also fixes the order of the keys.
TEST_F(DevicesTest, RouteAnswersTheHardwareListThenTheFallback) {
    auto rt = rt::Runtime::build(2);
    ASSERT_TRUE(rt);
    auto reply = (*rt)->block_on(capture_routes::devices({}));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body,
              R"([{"id":"uid:BuiltInMicrophoneDevice","name":"Built-in Microphone","isDefault":false},)"
              R"({"id":"uid:USB-1","name":"  USB Mic  ","isDefault":false},)"
              R"({"id":"uid:Nameless","name":" ","isDefault":false},)"
              R"({"id":"uid:Headset-1","name":"Headset","isDefault":true}])");

    // Only the hardware query fails here, so the route answers with the fallback list, still with
    // status 200, and logs the cause.
    world().audio().inject_failure({"devices", -1, 1, ""});
    testing::internal::CaptureStderr();
    reply = (*rt)->block_on(capture_routes::devices({}));
    const std::string err = kiv::test::captured_stderr();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"([{"id":"input-0","name":"Built-in Microphone","isDefault":false},)"
                          R"({"id":"input-1","name":"USB Mic","isDefault":false},)"
                          R"({"id":"input-3","name":"Headset","isDefault":true}])");
    EXPECT_NE(err.find("list audio devices: OSStatus -1"), std::string::npos);

    // With both queries failing the reply is an empty array and not an error body.
    world().audio().inject_failure({"devices", -1, 1, ""});
    world().audio().inject_failure({"stream.devices", -1, 1, ""});
    // The log text is not checked this time, but the capture must still be ended, since googletest
    // allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    reply = (*rt)->block_on(capture_routes::devices({}));
    (void)kiv::test::captured_stderr();
    EXPECT_EQ(reply.body, "[]");
}

// A session's consumers, recording what arrives.
struct Consumers {
    struct Tap {
        std::mutex mu;
        std::vector<float> samples;
        // Counts pushes that arrive once the test has declared the capture released; it must stay
        // 0.
        std::atomic<int> after_close{0};
        // Points to the released flag of the owning Consumers, which must therefore outlive any
        // running capture. The tests declare the capture after it, so the capture is destroyed
        // first.
        std::atomic<bool>* closed = nullptr;
        void push(std::span<const float> s) {
            if (closed && closed->load()) ++after_close;
            // Samples can arrive on an audio thread while the test is reading them.
            std::lock_guard lk(mu);
            samples.insert(samples.end(), s.begin(), s.end());
        }
    };
    std::atomic<bool> released{false};
    std::shared_ptr<Tap> archive = std::make_shared<Tap>();
    CaptureContext ctx;
    // The bridge taps are left unset: these tests need only the archive and the callback count.
    Consumers() {
        archive->closed = &released;
        ctx.level = std::make_shared<Mutex<level_meter::LevelBuffer>>(std::in_place, 48000);
        ctx.audio_activity = std::make_shared<std::atomic<bool>>(false);
        ctx.archive = SampleTap::to(archive);
        ctx.callback_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
};

TEST_F(DevicesTest, SixteenBitStreamDeliversTheSawtoothAsFloats) {
    platform::sim::InputDeviceChange change;
    change.sample_format = platform::sim::SimSampleFormat::I16;
    // Changed before the device is looked up, so that the default config read below already
    // reports 16-bit samples.
    ASSERT_TRUE(world().audio().change_input_device("Headset-1", change));
    ASSERT_TRUE(world().audio().set_source("Headset-1", {platform::sim::AudioSource::Kind::Sawtooth}));
    auto device = find_input_device("default");
    ASSERT_TRUE(device);
    auto config = audio_io::default_input_config(*device);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->sample_format, audio_io::SampleFormat::I16);
    EXPECT_EQ(config->sample_rate, 16000u);

    Consumers c;
    auto capture = start_stream_capture(*device, *config, c.ctx);
    ASSERT_TRUE(capture) << capture.error().text;
    // Five callbacks make sure that several buffers are joined in the comparison below.
    ASSERT_TRUE(eventually([&] { return c.ctx.callback_count->load() >= 5; }));
    std::move(*capture).release(InputPool::make_default());
    // Set only after release has returned, so a push still finishing during the release is not
    // counted as late.
    c.released = true;
    // At ten times real speed this is about 200 ms of audio, room for a callback that escaped the
    // release to show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c.archive->after_close.load(), 0);
    std::lock_guard lk(c.archive->mu);
    // Sample i must be i, wrapping to 0 at 32768, over 32767. A lost, repeated or reordered buffer
    // would shift the values and fail at its first sample.
    for (std::size_t i = 0; i < c.archive->samples.size(); ++i)
        ASSERT_FLOAT_EQ(c.archive->samples[i], static_cast<float>(i % 32768) / 32767.0f) << i;
}

TEST_F(DevicesTest, StreamStartFailuresCarryTheirReplyTexts) {
    auto device = find_input_device("default");
    ASSERT_TRUE(device);
    auto config = audio_io::default_input_config(*device);
    ASSERT_TRUE(config);
    Consumers c;

    // A changed copy, so that the valid config is still there for the two later failures.
    auto unsupported = *config;
    unsupported.sample_format = audio_io::SampleFormat::I32;
    auto r = start_stream_capture(*device, unsupported, c.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StreamStartFailure::Kind::UnsupportedFormat);
    EXPECT_EQ(r.error().text, "Unsupported audio sample format: I32");

    // The format is fine now, so the start gets as far as building the stream; the next case gets
    // past that and fails on play. The prefix of the text tells the two steps apart.
    world().audio().inject_failure({"stream.build", -4, 1, ""});
    r = start_stream_capture(*device, *config, c.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Failed to build audio stream: A backend-specific error has occurred: OSStatus -4");

    world().audio().inject_failure({"stream.play", -6, 1, ""});
    r = start_stream_capture(*device, *config, c.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Failed to start audio capture: A backend-specific error has occurred: OSStatus -6");
    // In the last case the stream had been built before play failed, so this shows that nothing is
    // left running.
    EXPECT_EQ(platform::sim::running_inputs(), 0u);
}

TEST_F(DevicesTest, StreamErrorsAreLoggedAndTheStreamKeepsRunning) {
    auto device = find_input_device("default");
    auto config = audio_io::default_input_config(*device);
    Consumers c;
    auto capture = start_stream_capture(*device, *config, c.ctx);
    ASSERT_TRUE(capture);
    testing::internal::CaptureStderr();
    EXPECT_EQ(platform::sim::report_stream_error(device->id, "overload"), 1u);
    EXPECT_NE(kiv::test::captured_stderr().find("[kiv-runtime] audio stream error: overload"),
              std::string::npos);
    // Read after the error was reported, so a higher count later proves that the stream went on.
    const auto n = c.ctx.callback_count->load();
    EXPECT_TRUE(eventually([&] { return c.ctx.callback_count->load() > n; }));
}

// A prepared input is borrowed from the pool and goes back to it on release, so the device side
// can stay ready. Keeping late audio away from the consumers is the job of the fence.
TEST_F(DevicesTest, PreparedCaptureReleaseFencesTheIoThread) {
    auto pool = InputPool::make_default();
    auto lease = pool.acquire("default", 3s);
    ASSERT_TRUE(lease) << lease.error().full();
    Consumers c;
    auto capture = start_prepared_capture(std::move(*lease), c.ctx);
    ASSERT_TRUE(capture) << capture.error().full();
    EXPECT_EQ(capture->kind(), CaptureStream::Kind::Prepared);
    ASSERT_TRUE(eventually([&] { return c.ctx.callback_count->load() >= 3; }));
    std::move(*capture).release(pool);
    c.released = true;
    // Taken right after release returns. The count must not move during the sleep, which shows
    // that a late callback is stopped before even the counter.
    const auto n = c.ctx.callback_count->load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(c.ctx.callback_count->load(), n);
    EXPECT_EQ(c.archive->after_close.load(), 0);
    // The input went back to the pool and serves the next session at once.
    EXPECT_TRUE(pool.status().prepared);
}

// The sink must be in place before the event is sent. Comparing the whole list checks the exact
// text and that one line was written, no more.
TEST_F(DevicesTest, CaptureStoppedEventLine) {
    capture_test::EventLines events;
    emit_capture_stopped("abc");
    EXPECT_EQ(events.lines(), std::vector<std::string>{R"({"event":"capture-stopped","sid":"abc"})"});
}

}  // namespace
}  // namespace kiv::capture
