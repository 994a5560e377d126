// System output mute and restore on the simulated output devices, and the two routes.
#include <gtest/gtest.h>

#include "capture/capture_fixture.hpp"
#include "support/runtime.hpp"
#include "system_audio.hpp"
#include "system_audio_routes.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::system_audio {
namespace {

namespace sim = ::kiv::platform::sim;
using sim::world;

// Checks muting and restoring the system output on a simulated speaker, first through the
// functions and then through the HTTP routes. mute uses the device's mute switch, or its volume
// when there is none, and returns a record of what it changed. restore takes that record, and acts
// only if the device still looks the way the mute left it. Writes are read back and retried, so
// the tests script ignored writes, failing reads and changes made by the user in between.
class SystemAudioTest : public capture_test::SimAudioTest {
protected:
    // Fields left unset in the change keep the device's present values, so later steps of a test
    // build on earlier ones.
    static void output(const sim::OutputDeviceChange& c, const char* uid = "BuiltInSpeakerDevice") {
        ASSERT_TRUE(world().audio().change_output_device(uid, c));
    }
    // Takes a fresh snapshot on each call, so it shows the state after the last operation; a
    // missing speaker gives a default-constructed device.
    static sim::SimAudioDevice speaker() {
        for (const auto& d : world().audio().devices_snapshot())
            if (d.uid == "BuiltInSpeakerDevice") return d;
        return {};
    }
    // Folds both outcomes into one string, so that a test can compare a result or an error in a
    // single line.
    static std::string mute_json() {
        auto r = mute();
        if (!r) return "error: " + r.error();
        return outcome_json(*r).dump();
    }
};

TEST_F(SystemAudioTest, SwitchMuteThenRestore) {
    EXPECT_EQ(mute_json(),
              R"({"result":"muted","record":{"device_uid":"BuiltInSpeakerDevice","method":"mute","previous_volume":null}})");
    EXPECT_TRUE(speaker().muted);
    // This answer carries no record, so the one from the first mute is what a later restore needs.
    EXPECT_EQ(mute_json(), R"({"result":"already_muted"})");
    auto r = restore(MuteRecord{"BuiltInSpeakerDevice", MuteMethod::Mute, std::nullopt});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, RestoreOutcome::Restored);
    EXPECT_FALSE(speaker().muted);
}

TEST_F(SystemAudioTest, VolumeMuteThenRestore) {
    sim::OutputDeviceChange c;
    // Without a mute switch, mute falls back to setting the volume to 0 and records the earlier
    // level.
    c.has_mute = false;
    c.volume = 0.4f;
    output(c);
    EXPECT_EQ(mute_json(),
              R"({"result":"muted","record":{"device_uid":"BuiltInSpeakerDevice","method":"volume","previous_volume":0.4}})");
    EXPECT_EQ(speaker().volume, 0.0f);
    auto r = restore(MuteRecord{"BuiltInSpeakerDevice", MuteMethod::Volume, 0.4f});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, RestoreOutcome::Restored);
    EXPECT_EQ(speaker().volume, 0.4f);
}

TEST_F(SystemAudioTest, UserChangesAreLeftAlone) {
    sim::OutputDeviceChange c;
    c.has_mute = false;
    c.volume = 0.2f;
    output(c);  // the user raised the volume after a volume mute
    auto r = restore(MuteRecord{"BuiltInSpeakerDevice", MuteMethod::Volume, 0.4f});
    ASSERT_TRUE(r);
    // A volume mute leaves 0, so finding 0.2 means someone moved it since; writing 0.4 back would
    // undo that choice.
    EXPECT_EQ(*r, RestoreOutcome::UserChanged);
    EXPECT_EQ(speaker().volume, 0.2f);

    // The switch was unmuted by the user.
    c = {};
    c.has_mute = true;
    output(c);
    r = restore(MuteRecord{"BuiltInSpeakerDevice", MuteMethod::Mute, std::nullopt});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, RestoreOutcome::UserChanged);

    // "mute" with a previous volume, or a silent previous volume: nothing to restore.
    EXPECT_EQ(restore(MuteRecord{"BuiltInSpeakerDevice", MuteMethod::Mute, 0.4f}).value(), RestoreOutcome::UserChanged);
    // 0.0005 is not exactly zero but counts as silent, so there is no audible level to go back to.
    EXPECT_EQ(restore(MuteRecord{"BuiltInSpeakerDevice", MuteMethod::Volume, 0.0005f}).value(),
              RestoreOutcome::UserChanged);
}

TEST_F(SystemAudioTest, UnmuteThatDoesNotHoldIsRetried) {
    sim::OutputDeviceChange c;
    c.muted = true;
    output(c);
    // Reads: muted (before), unmuted (after the write), then muted again at the confirming read.
    ASSERT_TRUE(world().audio().schedule_user_change("", {3, std::nullopt, true}));
    const auto t0 = std::chrono::steady_clock::now();
    // A record without a uid applies to the current default output.
    auto r = restore(MuteRecord{std::nullopt, MuteMethod::Mute, std::nullopt});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, RestoreOutcome::Restored);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(160));  // two confirmations
    EXPECT_FALSE(speaker().muted);

    c.muted = true;
    // Both the first write and its retry are ignored, so the restore gives up with an error.
    c.sticky_mute_writes = 2;
    output(c);
    r = restore(MuteRecord{std::nullopt, MuteMethod::Mute, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unmute did not take effect");
}

TEST_F(SystemAudioTest, MissingDevices) {
    // A device that is gone is an ordinary outcome here and not an error, hence value().
    EXPECT_EQ(restore(MuteRecord{"Gone", MuteMethod::Mute, std::nullopt}).value(), RestoreOutcome::DeviceMissing);
    ASSERT_TRUE(world().audio().set_default_output(""));
    EXPECT_EQ(restore(MuteRecord{std::nullopt, MuteMethod::Mute, std::nullopt}).value(), RestoreOutcome::DeviceMissing);
    EXPECT_EQ(mute_json(), R"({"result":"unsupported","reason":"no default output device"})");
}

TEST_F(SystemAudioTest, OutputWithoutControls) {
    sim::OutputDeviceChange c;
    c.has_mute = false;
    // With neither a switch nor a settable volume there is nothing to write; the result is
    // "unsupported" with a reason, not an error.
    c.volume_settable = false;
    output(c);
    EXPECT_EQ(mute_json(), R"({"result":"unsupported","reason":"output has no mute or volume control"})");
}

TEST_F(SystemAudioTest, WritesThatDoNotTakeEffect) {
    sim::OutputDeviceChange c;
    c.sticky_mute_writes = 2;
    output(c);
    EXPECT_EQ(mute_json(), "error: mute did not take effect");

    // Starts from an empty change so that the sticky mute writes are not applied again along with
    // the volume settings.
    c = {};
    c.has_mute = false;
    c.volume = 0.6f;
    c.sticky_volume_writes = 2;
    output(c);
    EXPECT_EQ(mute_json(), "error: volume mute did not take effect");
    EXPECT_EQ(speaker().volume, 0.6f);

    // One sticky write is retried successfully.
    c = {};
    c.sticky_volume_writes = 1;
    output(c);
    // The first write is ignored and the second lands. The record still holds 0.6, the level read
    // before either write.
    EXPECT_EQ(mute_json(),
              R"({"result":"muted","record":{"device_uid":"BuiltInSpeakerDevice","method":"volume","previous_volume":0.6}})");
    c = {};
    // The volume is now 0 from the successful mute, so restore does try to write 0.6, and both
    // attempts are ignored.
    c.sticky_volume_writes = 2;
    output(c);
    auto r = restore(MuteRecord{"BuiltInSpeakerDevice", MuteMethod::Volume, 0.6f});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "volume restore did not take effect");
}

TEST_F(SystemAudioTest, FailedReadsAndWritesGiveTheirTexts) {
    struct Case {
        bool volume;
        const char* point;
        const char* text;
    };
    const Case cases[] = {
        {false, "mute.read", "read mute failed: OSStatus -2"},
        {false, "mute.write", "set mute failed: OSStatus -2"},
        {true, "volume.read", "read volume failed: OSStatus -2"},
        {true, "volume.write", "set volume failed: OSStatus -2"},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh device: an earlier one may have left it muted or without its
        // switch.
        world().reset();
        if (c.volume) {
            sim::OutputDeviceChange ch;
            // With a switch present, mute would not reach the volume points.
            ch.has_mute = false;
            output(ch);
        }
        world().audio().inject_failure({c.point, -2, 1, ""});
        EXPECT_EQ(mute_json(), std::string("error: ") + c.text) << c.point;
    }
}

TEST_F(SystemAudioTest, FailedVolumeMutePutsThePreviousVolumeBack) {
    sim::OutputDeviceChange c;
    c.has_mute = false;
    c.volume = 0.7f;
    output(c);
    // The write of 0 lands, its read-back fails: the volume goes back to 0.7.
    world().audio().inject_failure({"volume.read", -2, 1, "", 1});
    auto r = mute();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "read volume failed: OSStatus -2");
    // The caller gets an error and no record, so it could not undo a volume left at 0; mute has to
    // do that itself.
    EXPECT_EQ(speaker().volume, 0.7f);
}

TEST_F(SystemAudioTest, Routes) {
    auto rt = rt::Runtime::build(2);
    ASSERT_TRUE(rt);
    testing::internal::CaptureStderr();
    auto muted = (*rt)->block_on(system_audio_routes::mute({}));
    EXPECT_EQ(muted.status, 200u);
    EXPECT_EQ(muted.body,
              R"({"result":"muted","record":{"device_uid":"BuiltInSpeakerDevice","method":"mute","previous_volume":null}})");

    http::Request req;
    // The record has the same form as in the mute response, so a client can send it back
    // unchanged.
    req.body = R"({"record":{"device_uid":"BuiltInSpeakerDevice","method":"mute","previous_volume":null}})";
    auto restored = (*rt)->block_on(system_audio_routes::restore(req));
    EXPECT_EQ(restored.status, 200u);
    EXPECT_EQ(restored.body, R"({"result":"restored"})");

    // The record lacks its method, so the request is refused with 422 before it can become a
    // restore.
    req.body = R"({"record":{"device_uid":"BuiltInSpeakerDevice"}})";
    auto refused = (*rt)->block_on(system_audio_routes::restore(req));
    EXPECT_EQ(refused.status, 422u);

    world().audio().inject_failure({"mute.read", -2, 1, ""});
    auto failed = (*rt)->block_on(system_audio_routes::mute({}));
    // A failed mute answers with the bare error text, not with JSON.
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, "read mute failed: OSStatus -2");
    const std::string err = kiv::test::captured_stderr();
    // The match ends at " in " because what follows varies from run to run.
    EXPECT_NE(err.find("[kiv-runtime][system-audio] mute Muted { record: MuteRecord { device_uid: "
                       "Some(\"BuiltInSpeakerDevice\"), method: Mute, previous_volume: None } } in "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[kiv-runtime][system-audio] restore Restored in "), std::string::npos);
    EXPECT_NE(err.find("[kiv-runtime][system-audio] mute failed: read mute failed: OSStatus -2"), std::string::npos);
}

}  // namespace
}  // namespace kiv::system_audio
