// The simulated desktop as the platform interfaces see it: the default desktop, the behaviour of each
// facility, notifications and reset.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accessibility.hpp"
#include "platform/apps.hpp"
#include "platform/audio.hpp"
#include "platform/keyboard.hpp"
#include "platform/pasteboard.hpp"
#include "platform/sim/world.hpp"

namespace kiv::platform {
namespace {

using sim::world;

// The desktop is one object shared by the whole process, so it is reset on both sides of each
// test. The reset afterwards also drops callbacks a test left registered; they may refer to its
// local variables, which are gone by then.
class SimWorldTest : public ::testing::Test {
protected:
    void SetUp() override { world().reset(); }
    void TearDown() override { world().reset(); }
};

// A model of the world is made by whichever thread asks first, once, and only when asked for.
struct CountedModel {
    // Shared by all instances and atomic, so constructions on different threads are all counted.
    static inline std::atomic<int> made{0};
    // Counts before it sleeps, so a second construction begun during the 20 ms would show up in
    // the total.
    CountedModel() {
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // others arrive while it is made
    }
    int value = 7;
};

TEST(SimWorldModels, AModelIsMadeOnceByItsFirstUserEvenWhenThreadsRace) {
    // The counter is static and keeps its value if the test is repeated in one process.
    CountedModel::made = 0;
    sim::BuiltOnFirstUse<CountedModel> model;
    // Looking with if_built must not itself make the model, which the count of 0 on the next line
    // confirms.
    EXPECT_EQ(model.if_built(), nullptr);
    EXPECT_EQ(CountedModel::made.load(), 0);
    std::vector<std::thread> users;
    std::atomic<int> seen{0};
    // The threads use model and seen by reference; both stay alive because all threads are joined
    // before the test reads the results.
    for (int i = 0; i < 8; ++i) users.emplace_back([&] { seen += model.get().value; });
    for (auto& t : users) t.join();
    EXPECT_EQ(CountedModel::made.load(), 1);
    // Eight users each add the 7 they read, 56 in total, so each one got a usable model and not
    // just the thread that made it.
    EXPECT_EQ(seen.load(), 8 * 7);
    ASSERT_NE(model.if_built(), nullptr);
    EXPECT_EQ(model.if_built(), &model.get());
}

// Pins the built-in microphone and output that other tests take as their starting point.
TEST_F(SimWorldTest, DefaultAudioHardware) {
    using namespace audio;
    const auto mic = default_input_device();
    const auto out = default_output_device();
    ASSERT_TRUE(mic && out);
    // A successful answer may still be the "unknown" id, so success alone does not show that a
    // device exists.
    ASSERT_NE(*mic, kAudioObjectUnknown);
    ASSERT_NE(*out, kAudioObjectUnknown);
    // The order counts: the input device is listed before the output device.
    EXPECT_EQ(devices().value(), (std::vector<AudioObjectId>{*mic, *out}));

    EXPECT_EQ(device_uid(*mic).value(), "BuiltInMicrophoneDevice");
    EXPECT_EQ(device_name(*mic).value(), "Built-in Microphone");
    EXPECT_EQ(nominal_sample_rate(*mic).value(), 48000.0);
    // One entry per stream holding its channel count. For the direction a device does not serve,
    // the list is empty and the call still succeeds.
    EXPECT_EQ(stream_configuration(*mic, Scope::Input).value(), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(stream_configuration(*mic, Scope::Output).value().empty());
    EXPECT_TRUE(device_is_alive(*mic).value());
    EXPECT_EQ(device_for_uid("BuiltInMicrophoneDevice").value(), *mic);
    // An unmatched uid is answered with the unknown id as a success, not with an error, so callers
    // have to compare the id.
    EXPECT_EQ(device_for_uid("NoSuchDevice").value(), kAudioObjectUnknown);

    EXPECT_EQ(device_name(*out).value(), "Built-in Output");
    EXPECT_TRUE(stream_configuration(*out, Scope::Input).value().empty());
    EXPECT_EQ(output_volume(*out).value(), 0.5f);
    EXPECT_FALSE(output_mute(*out).value());
    EXPECT_TRUE(has_property(*out, {Selector::Mute, Scope::Output}));
    EXPECT_TRUE(is_property_settable(*out, {Selector::Mute, Scope::Output}).value());
    EXPECT_TRUE(is_property_settable(*out, {Selector::VirtualMainVolume, Scope::Output}).value());
    EXPECT_FALSE(has_property(*mic, {Selector::Mute, Scope::Output}));
}

// Separates two failures: an id that names no object, such as 999, and an existing device that
// lacks the property, such as mute on the microphone.
TEST_F(SimWorldTest, AudioErrorsCarryHalStatusCodes) {
    using namespace audio;
    const AudioObjectId mic = default_input_device().value();
    EXPECT_EQ(device_uid(999).error(), kAudioHardwareBadObjectError);
    EXPECT_EQ(nominal_sample_rate(999).error(), kAudioHardwareBadObjectError);
    EXPECT_EQ(output_mute(mic).error(), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(set_output_volume(mic, 0.2f).error(), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(is_property_settable(mic, {Selector::Mute, Scope::Output}).error(), kAudioHardwareUnknownPropertyError);
    // The object is checked when the listener is registered, so a bad id is refused at once and
    // not at the first change.
    EXPECT_EQ(add_property_listener(999, {Selector::DeviceIsAlive}, [](auto, const auto&) {}).error(),
              kAudioHardwareBadObjectError);
    // The codes are the HAL's four-character codes.
    EXPECT_EQ(kAudioHardwareBadObjectError, 0x216F626A);
    // Read byte by byte as ASCII, 77 68 6F 3F spells "who?".
    EXPECT_EQ(kAudioHardwareUnknownPropertyError, 0x77686F3F);
}

TEST_F(SimWorldTest, OutputMuteAndVolumeAreKeptAndReported) {
    using namespace audio;
    const AudioObjectId out = default_output_device().value();
    ASSERT_TRUE(set_output_mute(out, true));
    ASSERT_TRUE(set_output_volume(out, 0.4f));
    EXPECT_TRUE(output_mute(out).value());
    EXPECT_EQ(output_volume(out).value(), 0.4f);
    // The state dump writes the 32-bit volume in its short form.
    const auto state = world().state();
    // The JSON library keeps floats as doubles, and 0.4f widened directly would print as
    // 0.4000000059604645. The expected "0.4" therefore needs the shortening to happen before the
    // value is stored.
    EXPECT_EQ(state["outputDevices"][0]["volume"].dump(), "0.4");
    EXPECT_EQ(state["outputDevices"][0]["muted"], true);
}

TEST_F(SimWorldTest, DefaultApplicationsAndFocusedTextArea) {
    const apps::RunningApplication textedit{4242, "com.apple.TextEdit", "TextEdit"};
    EXPECT_EQ(apps::frontmost_application(), textedit);
    EXPECT_EQ(apps::running_application(4242), textedit);
    EXPECT_EQ(apps::running_application(99999), std::nullopt);

    // Without this flag the loop would pass silently if no application had the pid 4242.
    bool found = false;
    for (const auto& app : world().apps().snapshot()) {
        if (app.pid != 4242) continue;
        found = true;
        ASSERT_TRUE(app.focused_element.has_value());
        EXPECT_EQ(app.focused_element->role, "AXTextArea");
    }
    EXPECT_TRUE(found);
}

TEST_F(SimWorldTest, FocusingAnotherApplicationNotifiesObservers) {
    // The callback appends here by reference, and the size is checked right after focus_app
    // returns, with no waiting: observers have to be called before that call ends.
    std::vector<apps::ActivationNotification> seen;
    const auto id = apps::add_activation_observer([&](const apps::ActivationNotification& n) { seen.push_back(n); });
    ASSERT_TRUE(id.has_value());

    ASSERT_TRUE(world().apps().focus_app("com.apple.finder"));
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].application.has_value());
    EXPECT_EQ(seen[0].application->bundle_identifier, "com.apple.finder");
    EXPECT_EQ(apps::frontmost_application()->pid, 301);

    // Activating the application that is already in front posts nothing.
    ASSERT_TRUE(world().apps().focus_app("com.apple.finder"));
    EXPECT_EQ(seen.size(), 1u);

    // Focusing something that is not running is an error naming the bundle id.
    const auto missing = world().apps().focus_app("com.example.None");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "no running application with bundle id \"com.example.None\"");

    apps::remove_activation_observer(*id);
    // Finder is in front at this point, so this is a real switch that would have notified the
    // observer. The unchanged size shows the removal took effect.
    ASSERT_TRUE(world().apps().focus_app("com.apple.TextEdit"));
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SimWorldTest, AccessibilityTrustAndMessagingTimeout) {
    using namespace accessibility;
    EXPECT_TRUE(is_process_trusted());
    // nullopt stands for "no process-wide time-out set", which is different from a time-out of
    // zero.
    EXPECT_EQ(world().accessibility().global_messaging_timeout(), std::nullopt);

    const auto system_wide = create_system_wide();
    ASSERT_TRUE(system_wide.has_value());
    // Setting the time-out on the system-wide element sets it for the process, which is read back
    // from the world on the next line.
    EXPECT_EQ(set_messaging_timeout(*system_wide, 2.0f), AxError::Success);
    EXPECT_EQ(world().accessibility().global_messaging_timeout(), 2.0f);

    // An application element's own time-out leaves the process-wide one alone.
    const auto app = create_application(4242);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(set_messaging_timeout(*app, 0.5f), AxError::Success);
    // An application element keeps its time-out in its own referenced object, as an atomic.
    EXPECT_EQ(app->ref().messaging_timeout.load(), 0.5f);
    EXPECT_EQ(world().accessibility().global_messaging_timeout(), 2.0f);

    // A negative time-out is refused and the earlier 2.0 stays in force, as the check two lines
    // below shows.
    EXPECT_EQ(set_messaging_timeout(*system_wide, -1.0f), AxError::IllegalArgument);
    EXPECT_EQ(code(AxError::IllegalArgument), -25201);
    EXPECT_EQ(world().accessibility().global_messaging_timeout(), 2.0f);
    // Zero is valid and clears the process-wide setting, so the query goes back to nullopt.
    EXPECT_EQ(set_messaging_timeout(*system_wide, 0.0f), AxError::Success);
    EXPECT_EQ(world().accessibility().global_messaging_timeout(), std::nullopt);

    // No element is made for pid 0; the caller gets an empty optional.
    EXPECT_EQ(create_application(0), std::nullopt);
    world().accessibility().set_trusted(false);
    EXPECT_FALSE(is_process_trusted());
}

TEST_F(SimWorldTest, PasteboardItemsAndChangeCount) {
    using namespace pasteboard;
    EXPECT_EQ(change_count(), 0);
    EXPECT_EQ(string_for_type(), std::nullopt);
    EXPECT_TRUE(items().value().empty());

    // clear_contents returns the new change count. It is the clear that moves the count, from 0 to
    // 1 here and from 1 to 2 further down.
    EXPECT_EQ(clear_contents(), 1);
    ASSERT_TRUE(set_string("hello"));
    EXPECT_EQ(string_for_type(), "hello");
    EXPECT_EQ(change_count(), 1);  // writes after a clear do not count again

    // The length 5 is passed because the data ends in a zero byte; built from the bare literal,
    // the string would stop after four bytes.
    const PasteboardItem image{{{"public.png", std::string("\x89PNG\0", 5)}, {"public.tiff", "II*"}}};
    EXPECT_EQ(clear_contents(), 2);
    ASSERT_TRUE(write_objects({image}));
    const auto listed = items().value();
    ASSERT_EQ(listed.size(), 1u);
    // Types are listed in the order in which they were written.
    EXPECT_EQ(listed[0].types(), (std::vector<std::string>{"public.png", "public.tiff"}));
    EXPECT_EQ(listed[0].data_for_type("public.png"), std::string("\x89PNG\0", 5));
    // The earlier "hello" went with the clear, and an image item offers no string, so nothing is
    // found.
    EXPECT_EQ(string_for_type(), std::nullopt);
    // Writing an empty list counts as a failure.
    EXPECT_FALSE(write_objects({}));

    // Replaces the content in one step, as another application would, and raises the count by one,
    // from 2 to 3.
    EXPECT_EQ(world().pasteboard().set_text("from another app"), 3);
    EXPECT_EQ(string_for_type(), "from another app");
}

// Taps are asked in the order they were added, and the first one to swallow an event ends its
// journey: later taps and the application do not see it.
TEST_F(SimWorldTest, KeyEventsPassTapsInOrderUntilSwallowed) {
    using namespace keyboard;
    EXPECT_EQ(current_layout_id(), "com.apple.keylayout.US");

    std::vector<int> calls;
    // Swallows only keycode 9, which is the event v below, and passes everything else.
    const auto first = add_event_tap([&](const KeyEvent& e) {
        calls.push_back(1);
        return e.keycode == 9 ? TapAnswer::Swallow : TapAnswer::Pass;
    });
    const auto second = add_event_tap([&](const KeyEvent&) {
        calls.push_back(2);
        return TapAnswer::Pass;
    });
    ASSERT_TRUE(first && second);

    const KeyEvent a{EventType::KeyDown, 0, 0, false, 0, u"a"};
    const KeyEvent v{EventType::KeyDown, 9, kFlagMaskCommand, false, 0, u"v"};
    ASSERT_TRUE(post_event(a));
    // Posting succeeds even though a tap swallows the event; the result does not tell whether it
    // was delivered.
    ASSERT_TRUE(post_event(v));
    // Event a visits both taps, giving 1 and 2; v stops at the first and adds only another 1.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));

    // Only the passed key reached the frontmost application.
    for (const auto& app : world().apps().snapshot()) {
        if (app.pid == 4242) {
            EXPECT_EQ(app.received_keys, std::vector<KeyEvent>{a});
        }
    }

    // The taps write to the local vector, so they are taken out before it goes out of scope.
    remove_event_tap(*first);
    remove_event_tap(*second);
}

// With trust withdrawn, adding a tap yields no id, the only sign of refusal the caller gets.
TEST_F(SimWorldTest, EventTapNeedsAccessibility) {
    world().accessibility().set_trusted(false);
    EXPECT_EQ(keyboard::add_event_tap([](const keyboard::KeyEvent&) { return keyboard::TapAnswer::Pass; }),
              std::nullopt);
}

TEST_F(SimWorldTest, DeviceChangesFireListenersOfTheirProperty) {
    using namespace audio;
    struct Fired {
        AudioObjectId object;
        Selector selector;
    };
    std::vector<Fired> fired;
    // Both listeners use this one recorder, so the order of entries in fired is the order of
    // notifications across the two properties.
    auto record = [&](AudioObjectId object, const PropertyAddress& address) {
        fired.push_back({object, address.selector});
    };
    const auto devs = add_property_listener(kAudioObjectSystemObject, {Selector::Devices}, record);
    const auto def = add_property_listener(kAudioObjectSystemObject, {Selector::DefaultInputDevice}, record);
    ASSERT_TRUE(devs && def);
    // Remembered before any device is added, to compare with the default after the later changes.
    const AudioObjectId builtin = default_input_device().value();

    // A plain hot-plug changes the device list only.
    ASSERT_TRUE(world().audio().add_input_device({"USB-1", "USB Mic", 44100.0, 2, false}));
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].selector, Selector::Devices);
    EXPECT_EQ(default_input_device().value(), builtin);

    // A device that becomes the default changes both.
    const auto headset = world().audio().add_input_device({"Headset-1", "Headset", 16000.0, 1, true});
    ASSERT_TRUE(headset);
    // One entry from the plain plug-in plus two from the headset. The change of default comes
    // last, after the change of the device list.
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[2].selector, Selector::DefaultInputDevice);
    EXPECT_EQ(default_input_device().value(), *headset);
    EXPECT_EQ(nominal_sample_rate(*headset).value(), 16000.0);

    // Unplugging the default falls back to the first remaining input device.
    fired.clear();
    ASSERT_TRUE(world().audio().remove_input_device("Headset-1"));
    // The list was cleared, so these two entries belong to the removal alone, again with the
    // device list first.
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].selector, Selector::Devices);
    EXPECT_EQ(fired[1].selector, Selector::DefaultInputDevice);
    EXPECT_EQ(default_input_device().value(), builtin);
    // The headset's id is dead once the device is unplugged; using it gives the same error as an
    // id that never existed.
    EXPECT_EQ(device_uid(*headset).error(), kAudioHardwareBadObjectError);

    ASSERT_TRUE(remove_property_listener(*devs));
    ASSERT_TRUE(remove_property_listener(*def));
    fired.clear();
    // Taking out a device changes the device list and would have fired the first listener, so an
    // empty record shows that both are gone.
    ASSERT_TRUE(world().audio().remove_input_device("USB-1"));
    EXPECT_TRUE(fired.empty());
    // A listener id can be removed once; the second attempt reports an illegal operation.
    EXPECT_EQ(remove_property_listener(*devs).error(), kAudioHardwareIllegalOperationError);
}

// Each row breaks one rule and keeps the other fields acceptable, so the text can be tied to that
// rule: empty uid, uid already in use, channel count, sample rate.
TEST_F(SimWorldTest, InputDeviceChangesAreValidated) {
    struct Case {
        sim::NewInputDevice wanted;
        const char* error;
    };
    const Case cases[] = {
        {{"", "x", 48000.0, 1, false}, "an input device needs a non-empty uid"},
        {{"BuiltInMicrophoneDevice", "x", 48000.0, 1, false}, "a device with uid \"BuiltInMicrophoneDevice\" already exists"},
        {{"u", "x", 48000.0, 0, false}, "channels must be 1 to 64, not 0"},
        {{"u", "x", 0.0, 1, false}, "sample rate must be above 0 and at most 1000000, not 0"},
    };
    for (const auto& c : cases) {
        const auto r = world().audio().add_input_device(c.wanted);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().full(), c.error);
    }
    // Removal searches the input devices only and reports a uid it does not find among them.
    const auto gone = world().audio().remove_input_device("BuiltInSpeakerDevice");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().full(), "no input device with uid \"BuiltInSpeakerDevice\"");
}

// Holds a listener inside its call and checks that removal returns only after that call has ended.
// Callers rely on this to destroy what a listener refers to as soon as the removal is done.
TEST_F(SimWorldTest, RemovingAListenerWaitsForItsRunningCall) {
    using namespace audio;
    std::atomic<bool> entered{false}, release{false}, finished{false}, removed{false};
    const auto id = add_property_listener(kAudioObjectSystemObject, {Selector::Devices},
                                          [&](AudioObjectId, const PropertyAddress&) {
                                              // Tells the main thread that the call is running;
                                              // removal started earlier could finish at once and
                                              // prove nothing.
                                              entered = true;
                                              while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                              // Set as the last act of the call, so the remover
                                              // can check that the call had got this far.
                                              finished = true;
                                          });
    ASSERT_TRUE(id);
    // The device is added on its own thread because the listener runs within that call. On the
    // main thread it would wait for a release that could then never come.
    std::thread plug([] { (void)world().audio().add_input_device({"USB-1", "USB Mic", 48000.0, 1, false}); });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread remover([&] {
        (void)remove_property_listener(*id);
        removed = true;
        EXPECT_TRUE(finished.load());
    });
    // Gives the remover time to reach the wait. If it starts late, removed is still false, so slow
    // machines do not fail the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed.load());
    // Must come before both joins: the plugging thread waits for the listener to return, and the
    // remover waits for the same call.
    release = true;
    plug.join();
    remover.join();
    EXPECT_TRUE(removed.load());
}

// The counterpart of the test above: removal from within the listener's own call must not wait for
// that call, or it would wait for itself.
TEST_F(SimWorldTest, AListenerMayRemoveItself) {
    using namespace audio;
    int calls = 0;
    // Declared ahead of the registration and captured by reference, because the id is known only
    // once add_property_listener has returned. The listener first runs at the device change
    // further down, when self is already set.
    ListenerId self = 0;
    self = add_property_listener(kAudioObjectSystemObject, {Selector::Devices}, [&](AudioObjectId, const PropertyAddress&) {
               ++calls;
               EXPECT_TRUE(remove_property_listener(self));
           }).value();
    ASSERT_TRUE(world().audio().add_input_device({"USB-1", "USB Mic", 48000.0, 1, false}));
    // A second change of the device list, which would raise calls to 2 if the listener were still
    // registered.
    ASSERT_TRUE(world().audio().remove_input_device("USB-1"));
    EXPECT_EQ(calls, 1);
}

TEST_F(SimWorldTest, AThrowingCallbackDoesNotStopTheOthers) {
    int later = 0;
    // Registered first, so its exception is thrown before the counting observer has had its turn.
    ASSERT_TRUE(apps::add_activation_observer([](const apps::ActivationNotification&) { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(apps::add_activation_observer([&](const apps::ActivationNotification&) { ++later; }));
    // The exception must not reach the caller either: the switch still reports success.
    ASSERT_TRUE(world().apps().focus_app("com.apple.finder"));
    EXPECT_EQ(later, 1);
}

// Alters trust, focus, devices and pasteboard and leaves callbacks behind, then expects a single
// reset to undo all of it.
TEST_F(SimWorldTest, ResetRestoresTheDefaultDesktop) {
    const auto pristine = world().state();
    world().accessibility().set_trusted(false);
    ASSERT_TRUE(world().apps().focus_app("com.apple.finder"));
    ASSERT_TRUE(world().audio().add_input_device({"USB-1", "USB Mic", 48000.0, 1, true}));
    // Possible without losing all inputs because the USB device was added first; the default
    // desktop's own microphone is now missing and reset has to bring it back.
    ASSERT_TRUE(world().audio().remove_input_device("BuiltInMicrophoneDevice"));
    world().pasteboard().set_text("x");
    ASSERT_TRUE(audio::add_property_listener(audio::kAudioObjectSystemObject, {audio::Selector::Devices},
                                             [](auto, const auto&) {}));
    ASSERT_TRUE(apps::add_activation_observer([](const auto&) {}));
    // Makes sure the steps above really changed the state, since otherwise the comparison after
    // the reset would hold trivially.
    ASSERT_NE(world().state(), pristine);

    world().reset();
    EXPECT_EQ(world().state(), pristine);
    // Registered callbacks are checked through their own counts in addition to the state
    // comparison.
    EXPECT_EQ(world().audio().listener_count(), 0u);
    EXPECT_EQ(world().apps().observer_count(), 0u);
    // Looks up the default input by uid, so the check does not depend on which numeric id the
    // restored device has.
    EXPECT_EQ(world().audio().device_uid(world().audio().default_input_id()).value(), "BuiltInMicrophoneDevice");
}

}  // namespace
}  // namespace kiv::platform
