// The prepared HAL input unit and the device watch, on the simulated audio hardware.
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_fixture.hpp"
#include "platform/sim/audio_io.hpp"
#include "prepared_input.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::prepared_input {
namespace {

using capture_test::eventually;
using platform::sim::world;
using namespace std::chrono_literals;

// Tests PreparedInput and the device watch against one simulated audio world that a test changes
// by hand. An input is prepared for a key, started with a sink and stopped, and matches tells
// whether it still fits its key and the hardware. For the watch, check_devices compares the
// hardware with a stored snapshot, invalidates the pool when the wanted input is affected and
// writes an event line when the devices changed. The fixture tests call that check directly, while
// the later ones let listeners and the watcher's thread reach it. Those later tests have no
// fixture, so they reset the shared world before and after themselves.
class PreparedInputTest : public capture_test::SimAudioTest {};

// Buffers arrive while the test polls, so the mutex guards both vectors. Sizes are kept apart from
// the samples because the joined samples no longer show where one buffer ended.
struct Collected {
    std::mutex mu;
    std::vector<float> samples;
    std::vector<std::size_t> sizes;
    // The sink captures this, so the object must stay in place and outlive every delivery.
    SampleSink sink() {
        return [this](std::span<const float> s) {
            std::lock_guard lk(mu);
            samples.insert(samples.end(), s.begin(), s.end());
            sizes.push_back(s.size());
        };
    }
    // Counts buffers, not samples.
    std::size_t count() {
        std::lock_guard lk(mu);
        return sizes.size();
    }
};

TEST_F(PreparedInputTest, DeliversTheSawtoothInOrderWithVaryingBufferSizes) {
    ASSERT_TRUE(world().audio().set_source("", {platform::sim::AudioSource::Kind::Sawtooth}));
    auto input = PreparedInput::prepare("default");
    ASSERT_TRUE(input) << input.error().full();
    EXPECT_EQ((*input)->sample_rate(), 48000u);
    EXPECT_EQ((*input)->channels(), 1u);
    EXPECT_TRUE((*input)->matches("default"));
    Collected got;
    ASSERT_TRUE((*input)->start(got.sink()));
    ASSERT_TRUE(eventually([&] { return got.count() >= 8; }));
    (*input)->stop();
    const std::size_t after_stop = got.count();
    // Nothing can be polled for when the claim is that no more buffers come, so the test waits a
    // fixed time.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(got.count(), after_stop);  // nothing once stop has returned

    // From here the vectors are read directly. count() must not be called while this lock is held,
    // since it takes the same non-recursive mutex.
    std::lock_guard lk(got.mu);
    std::set<std::size_t> sizes(got.sizes.begin(), got.sizes.end());
    // The set merges equal sizes, so more than one entry means the buffer size did vary.
    EXPECT_GT(sizes.size(), 1u);
    // The wave climbs one step of 1/32767 per sample and wraps after 32768: sample 32767 reads
    // 32767 and sample 32768 reads 0. A lost, repeated or swapped buffer breaks the equality at
    // its index.
    for (std::size_t i = 0; i < got.samples.size(); ++i)
        ASSERT_EQ(static_cast<int>(got.samples[i] * 32767.0f), static_cast<int>(i % 32768)) << i;
}

TEST_F(PreparedInputTest, DeadDeviceStartsButDeliversNothing) {
    platform::sim::InputDeviceChange dead;
    // A dead device passes both prepare and start without an error; the missing buffers are the
    // only sign.
    dead.dead = true;
    ASSERT_TRUE(world().audio().change_input_device("BuiltInMicrophoneDevice", dead));
    auto input = PreparedInput::prepare("default");
    ASSERT_TRUE(input);
    Collected got;
    ASSERT_TRUE((*input)->start(got.sink()));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(got.count(), 0u);
}

TEST_F(PreparedInputTest, EachPreparationStepReportsItsFailure) {
    // Four of the points share one text, because making the unit, initializing it, enabling its
    // input and choosing its device are reported as a single step.
    struct Case {
        const char* point;
        const char* text;
    };
    const Case cases[] = {
        {"unit.new", "create input unit for device 41: OSStatus -5"},
        {"unit.initialize", "create input unit for device 41: OSStatus -5"},
        {"unit.enable_io", "create input unit for device 41: OSStatus -5"},
        {"unit.set_device", "create input unit for device 41: OSStatus -5"},
        {"unit.get_format", "read input hardware format: OSStatus -5"},
        {"unit.set_format", "set input client format: OSStatus -5"},
        {"unit.set_callback", "install input callback: OSStatus -5"},
    };
    for (const auto& c : cases) {
        world().audio().clear_failures();
        // Fails the named point once with status -5. Clearing first keeps an unused failure of the
        // previous case from hitting this one.
        world().audio().inject_failure({c.point, -5, 1, ""});
        auto input = PreparedInput::prepare("default");
        ASSERT_FALSE(input) << c.point;
        EXPECT_EQ(input.error().full(), c.text) << c.point;
    }
    // A key that fits no device is refused with the key repeated in the text; there is no fall
    // back to the default input.
    for (const char* key : {"input-0", "uid:NoSuchDevice", "wasapi:x"}) {
        auto input = PreparedInput::prepare(key);
        ASSERT_FALSE(input);
        EXPECT_EQ(input.error().full(), fmt::format("input device {} is not available", key));
    }
}

TEST_F(PreparedInputTest, FailedStartAndStopMakeTheInputUnusable) {
    auto input = PreparedInput::prepare("default");
    ASSERT_TRUE(input);
    world().audio().inject_failure({"unit.start", -7, 1, ""});
    Collected got;
    auto started = (*input)->start(got.sink());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().full(), "start input unit: OSStatus -7");
    // The device itself is unchanged, but the failed start has made this input unusable, so it no
    // longer matches even its own key.
    EXPECT_FALSE((*input)->matches("default"));

    auto second = PreparedInput::prepare("default");
    ASSERT_TRUE(second);
    // The injected start failure was used up by the first input, so this start succeeds.
    ASSERT_TRUE((*second)->start(got.sink()));
    world().audio().inject_failure({"unit.stop", -8, 1, ""});
    testing::internal::CaptureStderr();
    (*second)->stop();
    EXPECT_NE(kiv::test::captured_stderr().find("[kiv-runtime][prepared-input] stop failed: OSStatus -8"),
              std::string::npos);
    // A failed stop goes to the log and also marks the input, so that it is not taken for a
    // reusable one.
    EXPECT_FALSE((*second)->usable());
}

TEST_F(PreparedInputTest, MatchesFollowsTheHardware) {
    ASSERT_TRUE(world().audio().add_input_device({"USB-1", "USB Mic", 44100.0, 2, false}));
    auto input = PreparedInput::prepare("uid:USB-1");
    ASSERT_TRUE(input);
    EXPECT_EQ((*input)->sample_rate(), 44100u);
    EXPECT_EQ((*input)->channels(), 2u);
    EXPECT_TRUE((*input)->matches("uid:USB-1"));
    // The key counts as well as the device: an input prepared for one uid does not serve
    // "default".
    EXPECT_FALSE((*input)->matches("default"));

    platform::sim::InputDeviceChange rate;
    rate.sample_rate = 48000.0;
    ASSERT_TRUE(world().audio().change_input_device("USB-1", rate));
    // The input was prepared at 44100 and the device now runs at 48000. Going back to 44100 makes
    // it match again, so the answer follows the current hardware and is not latched as it is after
    // a failed start.
    EXPECT_FALSE((*input)->matches("uid:USB-1"));
    rate.sample_rate = 44100.0;
    ASSERT_TRUE(world().audio().change_input_device("USB-1", rate));
    EXPECT_TRUE((*input)->matches("uid:USB-1"));

    platform::sim::InputDeviceChange not_alive;
    not_alive.alive = false;
    ASSERT_TRUE(world().audio().change_input_device("USB-1", not_alive));
    EXPECT_FALSE((*input)->matches("uid:USB-1"));
}

TEST_F(PreparedInputTest, DeviceListFromTheHardware) {
    ASSERT_TRUE(world().audio().add_input_device({"USB-1", "USB Mic", 44100.0, 2, true}));
    auto list = list_input_devices();
    ASSERT_TRUE(list);
    // The ids carry the "uid:" prefix and so have the form of the keys that prepare accepts.
    EXPECT_EQ(*list, (std::vector<InputDeviceInfo>{{"uid:BuiltInMicrophoneDevice", "Built-in Microphone", false},
                                                   {"uid:USB-1", "USB Mic", true}}));
    // A device whose UID cannot be read is left out; an unreadable name falls back to the UID.
    world().audio().inject_failure({"device_uid", -1, -1, "BuiltInMicrophoneDevice"});
    world().audio().inject_failure({"device_name", -1, -1, "USB-1"});
    list = list_input_devices();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<InputDeviceInfo>{{"uid:USB-1", "USB-1", true}}));
    // Failing to read the list itself fails the whole call, whereas the per-device failures above
    // only changed single entries.
    world().audio().inject_failure({"devices", -3, 1, ""});
    list = list_input_devices();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().full(), "list audio devices: OSStatus -3");
}

// The watcher's check, driven step by step.
class DeviceWatchTest : public capture_test::SimAudioTest {
protected:
    // USB-1 is added before the snapshot so that it belongs to the baseline; otherwise the first
    // check of each test would report it as new.
    void SetUp() override {
        SimAudioTest::SetUp();
        ASSERT_TRUE(world().audio().add_input_device({"USB-1", "USB Mic", 48000.0, 1, false}));
        // Listening begins before the snapshot is taken, so a change between the two would still
        // raise a notification.
        observer_.emplace(pool_.notifier());
        snapshot_ = WatchSnapshot{take_snapshot(pool_.desired_key()), current_default_input()};
        pool_.refill();
        // Starts each test with a prepared input, so that no first preparation is still running
        // when it changes the hardware.
        ASSERT_TRUE(eventually([&] { return pool_.status().prepared; }));
    }
    // The observer goes first, while the simulated hardware that holds its listeners has not yet
    // been torn down by the base class.
    void TearDown() override {
        observer_.reset();
        SimAudioTest::TearDown();
    }
    std::uint64_t generation() { return pool_.status().generation; }

    // Declared before observer_, which uses its notifier: members are destroyed in reverse order,
    // so the pool outlives the observer.
    InputPool pool_ = InputPool::make_default();
    std::optional<hal::DeviceObserver> observer_;
    WatchSnapshot snapshot_;
    capture_test::EventLines events_;
};

constexpr const char* kChanged = R"({"event":"audio-devices-changed"})";

TEST_F(DeviceWatchTest, DefaultInputChangeRebuildsAndReports) {
    const auto g0 = generation();
    // The pool's key is still "default", so moving the default input changes the device behind an
    // unchanged key.
    ASSERT_TRUE(world().audio().set_default_input("USB-1"));
    testing::internal::CaptureStderr();
    // True means that the pool was invalidated. The call also updates snapshot_, which is why
    // repeating it below finds nothing new.
    EXPECT_TRUE(check_devices(pool_, snapshot_));
    EXPECT_NE(kiv::test::captured_stderr().find(
                  "[kiv-runtime][prepared-input] input route changed; rebuilding stopped input"),
              std::string::npos);
    EXPECT_GT(generation(), g0);
    EXPECT_EQ(events_.count(kChanged), 1u);
    // Nothing changed since: no line.
    EXPECT_FALSE(check_devices(pool_, snapshot_));
    EXPECT_EQ(events_.count(kChanged), 1u);
}

TEST_F(DeviceWatchTest, UnrelatedDeviceOnlyReports) {
    const auto g0 = generation();
    ASSERT_TRUE(world().audio().add_input_device({"USB-2", "Other Mic", 48000.0, 1, false}));
    // False means no rebuild, not that nothing changed: the event line is still written for a
    // device the pool does not use.
    EXPECT_FALSE(check_devices(pool_, snapshot_));
    EXPECT_EQ(generation(), g0);
    EXPECT_EQ(events_.count(kChanged), 1u);
}

TEST_F(DeviceWatchTest, RateChangeOfTheWantedDeviceRebuilds) {
    platform::sim::InputDeviceChange rate;
    // Same device and same default, only another rate; an input prepared at the old rate would no
    // longer fit.
    rate.sample_rate = 16000.0;
    ASSERT_TRUE(world().audio().change_input_device("BuiltInMicrophoneDevice", rate));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(check_devices(pool_, snapshot_));
    (void)kiv::test::captured_stderr();
    EXPECT_EQ(events_.count(kChanged), 1u);
}

TEST_F(DeviceWatchTest, UnpluggingTheDeviceOfAUidKeyRebuilds) {
    // Acquiring by uid makes "uid:USB-1" the desired key, while snapshot_ still describes
    // "default".
    auto lease = pool_.acquire("uid:USB-1", 3s);
    ASSERT_TRUE(lease) << lease.error().full();
    std::move(*lease).release();
    (void)check_devices(pool_, snapshot_);  // the snapshot now describes "uid:USB-1"
    // The check just made may have written a line of its own, so the count is compared with this
    // value and not with zero.
    const auto before = events_.count(kChanged);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(world().audio().remove_input_device("USB-1"));
    EXPECT_TRUE(check_devices(pool_, snapshot_));
    (void)kiv::test::captured_stderr();
    EXPECT_EQ(events_.count(kChanged), before + 1);
}

TEST(DeviceObserver, ListenerFailuresAreLoggedAndMakeItUnreliable) {
    world().reset();
    // Fails one registration. The observer makes two, so one listener remains and the observer
    // reports itself as unreliable.
    world().audio().inject_failure({"add_listener", -9, 1, ""});
    auto pool = InputPool::make_default();
    testing::internal::CaptureStderr();
    {
        // The inner block ends the observer's life before the last count, which shows that its
        // destructor also removes the listener that did register.
        hal::DeviceObserver observer(pool.notifier());
        EXPECT_FALSE(observer.reliable());
        EXPECT_EQ(world().audio().listener_count(), 1u);
    }
    EXPECT_NE(kiv::test::captured_stderr().find("[kiv-runtime][prepared-input] device listener failed: -9"),
              std::string::npos);
    EXPECT_EQ(world().audio().listener_count(), 0u);
    world().reset();
}

TEST(DeviceWatcherThread, PlugEventReachesTheShell) {
    world().reset();
    capture_test::EventLines events;
    auto pool = InputPool::make_default();
    testing::internal::CaptureStderr();
    pool.refill();
    ASSERT_TRUE(watch_device_changes(pool).start());
    // Both listeners must be in place before the plug event.
    ASSERT_TRUE(eventually([] { return world().audio().listener_count() == 2; }));
    ASSERT_TRUE(world().audio().add_input_device({"USB-9", "USB Mic", 48000.0, 1, false}));
    // The first event is awaited before unplugging. If both changes came before one check, the
    // list would equal the old snapshot again and nothing would be reported.
    EXPECT_TRUE(eventually([&] { return events.count(kChanged) == 1; }));
    ASSERT_TRUE(world().audio().remove_input_device("USB-9"));
    EXPECT_TRUE(eventually([&] { return events.count(kChanged) == 2; }));
    (void)kiv::test::captured_stderr();
    world().reset();
}

TEST(DeviceWatcherThread, APlugRightAfterTheWatchStartsIsReported) {
    // The runtime sets up the watch before its ready line and starts the watcher's thread after it: a
    // device plugged in between is reported once the thread runs. The plugged device is neither the
    // default input nor the wanted one, so only the observer sees it.
    world().reset();
    capture_test::EventLines events;
    auto pool = InputPool::make_default();
    testing::internal::CaptureStderr();
    auto watcher = watch_device_changes(pool);
    // Checked without polling: the listeners are registered when watch_device_changes returns,
    // before any thread is started.
    EXPECT_EQ(world().audio().listener_count(), 2u);
    ASSERT_TRUE(world().audio().add_input_device({"USB-7", "USB Mic", 48000.0, 1, false}));
    ASSERT_TRUE(watcher.start());
    EXPECT_TRUE(eventually([&] { return events.count(kChanged) == 1; }));
    // Leaves time for a repeated report to show up before the count is checked again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events.count(kChanged), 1u);
    (void)kiv::test::captured_stderr();
    world().reset();
}

TEST(DeviceWatcherThread, UnpluggingTheDefaultMicrophoneReportsOnce) {
    // The device list and the default input both change, and both listeners fire.
    world().reset();
    capture_test::EventLines events;
    auto pool = InputPool::make_default();
    testing::internal::CaptureStderr();
    pool.refill();
    ASSERT_TRUE(watch_device_changes(pool).start());
    ASSERT_TRUE(eventually([] { return world().audio().listener_count() == 2; }));
    ASSERT_TRUE(world().audio().remove_input_device("BuiltInMicrophoneDevice"));
    EXPECT_TRUE(eventually([&] { return events.count(kChanged) == 1; }));
    // The second listener's notification may lead to another check; this wait would let a
    // duplicate line appear.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(events.count(kChanged), 1u);
    EXPECT_NE(kiv::test::captured_stderr().find("input route changed; rebuilding stopped input"),
              std::string::npos);
    world().reset();
}

}  // namespace
}  // namespace kiv::prepared_input
