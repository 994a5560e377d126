// What every implementation of platform/audio.hpp must do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/audio.hpp"
#include "platform/contract/desktop.hpp"

namespace kiv::platform::audio {
namespace {

using AudioContract = test::desktop::ContractTest;

// Checks that each device leads to its UID and back to the same device, then that the default
// input has at least one channel entry and a positive sample rate.
TEST_F(AudioContract, DevicesAreFoundByTheirUidsAndDescribeThemselves) {
    const auto list = devices();
    ASSERT_TRUE(list);
    const auto input = default_input_device();
    ASSERT_TRUE(input);
    // A successful call can still return kAudioObjectUnknown for no device, so success alone is
    // not enough.
    ASSERT_NE(*input, kAudioObjectUnknown);
    EXPECT_NE(std::find(list->begin(), list->end(), *input), list->end());
    for (AudioObjectId d : *list) {
        const auto uid = device_uid(d);
        ASSERT_TRUE(uid) << d;
        EXPECT_EQ(device_for_uid(*uid), d);
        EXPECT_TRUE(device_name(d)) << d;
        EXPECT_EQ(device_is_alive(d), true) << d;
    }
    // An unknown UID is not an error: the lookup succeeds with kAudioObjectUnknown.
    EXPECT_EQ(device_for_uid("no such device"), kAudioObjectUnknown);
    const auto channels = stream_configuration(*input, Scope::Input);
    ASSERT_TRUE(channels);
    EXPECT_FALSE(channels->empty());
    const auto rate = nominal_sample_rate(*input);
    ASSERT_TRUE(rate);
    EXPECT_GT(*rate, 0);

    // An id above every listed one cannot belong to a listed device; with 40 and 52 in the list it
    // would be 1052. Unlike an unknown UID, a bad object id must fail.
    const AudioObjectId stranger = *std::max_element(list->begin(), list->end()) + 1000;
    const auto bad = device_uid(stranger);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), kAudioHardwareBadObjectError);
}

TEST_F(AudioContract, TheOutputMuteAndVolumeReadBackWhatWasSet) {
    const auto output = default_output_device();
    ASSERT_TRUE(output);
    ASSERT_NE(*output, kAudioObjectUnknown);
    const PropertyAddress mute{Selector::Mute, Scope::Output};
    // An output device need not have a mute or a volume control, so each block runs only if the
    // property exists and can be set. A failed query counts as not settable.
    if (has_property(*output, mute) && is_property_settable(*output, mute).value_or(false)) {
        ASSERT_TRUE(set_output_mute(*output, true));
        EXPECT_EQ(output_mute(*output), true);
        ASSERT_TRUE(set_output_mute(*output, false));
        EXPECT_EQ(output_mute(*output), false);
    }
    const PropertyAddress volume{Selector::VirtualMainVolume, Scope::Output};
    if (has_property(*output, volume) && is_property_settable(*output, volume).value_or(false)) {
        ASSERT_TRUE(set_output_volume(*output, 0.25f));
        // The tolerance accepts 0.24 to 0.26, for a device that rounds the level. A failed read
        // becomes -1, which is outside it.
        EXPECT_NEAR(output_volume(*output).value_or(-1), 0.25f, 0.01f);
    }
}

TEST_F(AudioContract, AListenerHearsTheDefaultInputChangeUntilRemoved) {
    // Atomic because the listener may run on another thread while the test polls it.
    std::atomic<int> heard = 0;
    const PropertyAddress address{Selector::DefaultInputDevice};
    const auto id = add_property_listener(kAudioObjectSystemObject, address,
                                          [&](AudioObjectId object, const PropertyAddress& what) {
                                              // Counts only the change that was asked for, on the
                                              // system object.
                                              if (object == kAudioObjectSystemObject && what == address) ++heard;
                                          });
    ASSERT_TRUE(id);
    test::desktop::plug_in_microphone("ContractMic1", "Contract Mic 1", true);
    // The change may be announced after the plug-in call has returned, so the test waits, for five
    // seconds at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (heard == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // One change may be announced more than once, so the exact count is left open.
    EXPECT_GE(heard.load(), 1);
    EXPECT_EQ(device_uid(*default_input_device()), "ContractMic1");
    ASSERT_TRUE(remove_property_listener(*id));
    // Read after the removal, so a later call shows up as a difference. The pause below gives a
    // late one time to arrive.
    const int before = heard;
    test::desktop::plug_in_microphone("ContractMic2", "Contract Mic 2", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(heard.load(), before);
}

}  // namespace
}  // namespace kiv::platform::audio
