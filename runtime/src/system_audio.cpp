/*
 * Silences the default output device and later undoes it from a record that the caller keeps,
 * since no state is held here between the calls. `mute` prefers the device's mute switch and
 * otherwise sets the volume to zero; it hands out a record only when it did the silencing itself.
 * `restore` finds the recorded device again and reverses the same control, but leaves the device
 * alone when sound is already back. Writes are checked by reading back, with at most two attempts,
 * and restoring sleeps between reads, so it blocks the calling thread. The remaining functions
 * turn records and outcomes into JSON and text.
 */
#include "system_audio.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "support/display.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"

namespace kiv::system_audio {

namespace hw = kiv::platform::audio;
using hw::AudioObjectId;

namespace platform {

// A failed query and a device without a UID both come out as an empty value.
std::optional<std::string> device_uid(AudioObjectId device) {
    auto uid = hw::device_uid(device);
    if (!uid) return std::nullopt;
    return std::move(*uid);
}

}  // namespace platform

namespace {

// The gap between two reads that must agree before a state counts as settled.
constexpr auto kConfirmDelay = std::chrono::milliseconds(80);
// Devices may round a volume to their own steps, so the value read back need not equal the one
// written. For 0.50, a reading of 0.495 passes and 0.48 does not.
constexpr float kRestoreTolerance = 0.01f;
const hw::PropertyAddress kMuteAddress{hw::Selector::Mute, hw::Scope::Output};
const hw::PropertyAddress kVolumeAddress{hw::Selector::VirtualMainVolume, hw::Scope::Output};

using Failure = std::string;

// One output device of the hardware layer.
struct HalDevice {
    AudioObjectId id;

    std::expected<bool, Failure> read_mute() const {
        auto v = hw::output_mute(id);
        if (!v) return std::unexpected(fmt::format("read mute failed: OSStatus {}", v.error()));
        return *v;
    }
    // Success means only that the system took the request; callers read the switch back to see
    // whether it took effect.
    std::expected<void, Failure> write_mute(bool muted) const {
        auto r = hw::set_output_mute(id, muted);
        if (!r) return std::unexpected(fmt::format("set mute failed: OSStatus {}", r.error()));
        return {};
    }
    std::expected<float, Failure> read_volume() const {
        auto v = hw::output_volume(id);
        if (!v) return std::unexpected(fmt::format("read volume failed: OSStatus {}", v.error()));
        return *v;
    }
    std::expected<void, Failure> write_volume(float volume) const {
        auto r = hw::set_output_volume(id, volume);
        if (!r) return std::unexpected(fmt::format("set volume failed: OSStatus {}", r.error()));
        return {};
    }
};

// A control that exists but is read-only does not count, and neither does one whose query fails.
bool settable_control(AudioObjectId device, const hw::PropertyAddress& address) {
    if (!hw::has_property(device, address)) return false;
    auto settable = hw::is_property_settable(device, address);
    return settable && *settable;
}

std::optional<AudioObjectId> default_output() {
    auto id = hw::default_output_device();
    // The query can succeed and still name no device, so the unknown id is treated like an error.
    if (!id || *id == hw::kAudioObjectUnknown) return std::nullopt;
    return *id;
}

// The first test matters for very low targets: with 0.008 wanted, a reading of 0.0 is within the
// tolerance yet still silent.
bool restored_volume_right(float v, float wanted) { return v > kSilentVolume && std::fabs(v - wanted) <= kRestoreTolerance; }

// Read the switch; unmuted: wait and read again. Yes only when both reads say unmuted.
template <class Device>
std::expected<bool, Failure> confirmed_unmuted(const Device& device) {
    auto first = device.read_mute();
    if (!first) return std::unexpected(first.error());
    // A muted first read settles the answer at once, without the delay.
    if (*first) return false;
    std::this_thread::sleep_for(kConfirmDelay);
    auto second = device.read_mute();
    if (!second) return std::unexpected(second.error());
    return !*second;
}

// Restore through the mute switch, over any device type with read_mute/write_mute.
template <class Device>
std::expected<RestoreOutcome, Failure> restore_switch(const Device& device) {
    auto already = confirmed_unmuted(device);
    if (!already) return std::unexpected(already.error());
    // Sound came back without this code, so nothing is written and a switch the user has set stays
    // as it is.
    if (*already) return RestoreOutcome::UserChanged;
    // Each attempt writes, reads, waits 80 ms and reads again. The second attempt covers a device
    // that falls back to muted after the first write. A read or write error ends the loop at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto w = device.write_mute(false); !w) return std::unexpected(w.error());
        auto ok = confirmed_unmuted(device);
        if (!ok) return std::unexpected(ok.error());
        if (*ok) return RestoreOutcome::Restored;
    }
    return std::unexpected(Failure("unmute did not take effect"));
}

std::expected<RestoreOutcome, Failure> restore_volume(const HalDevice& device, const MuteRecord& record, float p) {
    // Records made by `mute` always pass this test: those with a volume use the Volume method and
    // hold an audible level. Any other record gives no level worth restoring, so the device is not
    // touched.
    if (record.method != MuteMethod::Volume || p <= kSilentVolume) return RestoreOutcome::UserChanged;
    auto now = device.read_volume();
    if (!now) return std::unexpected(now.error());
    // An audible level counts as the user's change only if it is still audible 80 ms later. If it
    // has dropped to silence by then, the restore goes ahead.
    if (*now > kSilentVolume) {
        std::this_thread::sleep_for(kConfirmDelay);
        auto again = device.read_volume();
        if (!again) return std::unexpected(again.error());
        if (*again > kSilentVolume) return RestoreOutcome::UserChanged;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto w = device.write_volume(p); !w) return std::unexpected(w.error());
        auto back = device.read_volume();
        if (!back) return std::unexpected(back.error());
        // A wrong first reading uses up the attempt without the wait. A right one must hold
        // through a second reading.
        if (!restored_volume_right(*back, p)) continue;
        std::this_thread::sleep_for(kConfirmDelay);
        auto settled = device.read_volume();
        if (!settled) return std::unexpected(settled.error());
        if (restored_volume_right(*settled, p)) return RestoreOutcome::Restored;
    }
    return std::unexpected(Failure("volume restore did not take effect"));
}

}  // namespace

std::expected<MuteOutcome, std::string> mute() {
    const auto id = default_output();
    if (!id) return MuteOutcome{MuteOutcome::Kind::Unsupported, std::nullopt, "no default output device"};
    const HalDevice device{*id};
    // May be empty; the record then names no device, and `restore` works on whatever the default
    // output is at that time.
    const std::optional<std::string> uid = platform::device_uid(*id);

    // Once the switch is settable the volume is never tried: a failure here is returned as an
    // error.
    if (settable_control(*id, kMuteAddress)) {
        auto muted = device.read_mute();
        if (!muted) return std::unexpected(muted.error());
        // No record is given, so the caller has nothing to undo and a mute set by the user
        // survives.
        if (*muted) return MuteOutcome{MuteOutcome::Kind::AlreadyMuted, std::nullopt, {}};
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (auto w = device.write_mute(true); !w) return std::unexpected(w.error());
            auto back = device.read_mute();
            if (!back) return std::unexpected(back.error());
            if (*back) return MuteOutcome{MuteOutcome::Kind::Muted, MuteRecord{uid, MuteMethod::Mute, std::nullopt}, {}};
        }
        return std::unexpected(std::string("mute did not take effect"));
    }

    if (settable_control(*id, kVolumeAddress)) {
        auto before = device.read_volume();
        if (!before) return std::unexpected(before.error());
        const float v = *before;
        // An already silent volume is likewise not ours to restore, and recording it would leave
        // no audible level to go back to.
        if (v <= kSilentVolume) return MuteOutcome{MuteOutcome::Kind::AlreadyMuted, std::nullopt, {}};
        // Keeps the first read or write error and ends the loop, so that the volume is put back
        // below before the error is returned.
        std::optional<Failure> failure;
        for (int attempt = 0; attempt < 2 && !failure; ++attempt) {
            if (auto w = device.write_volume(0.0f); !w) {
                failure = w.error();
                break;
            }
            auto back = device.read_volume();
            if (!back) {
                failure = back.error();
                break;
            }
            if (*back <= kSilentVolume)
                return MuteOutcome{MuteOutcome::Kind::Muted, MuteRecord{uid, MuteMethod::Volume, v}, {}};
        }
        // The writes may have changed the volume part of the way. With 0.6 before and 0.3 read
        // back twice, this writes 0.6 again. If that fails too, it is only logged, and the caller
        // gets the original failure.
        if (auto w = device.write_volume(v); !w)
            log_line("system audio: restoring volume after failed mute: {}", w.error());
        return std::unexpected(failure.value_or("volume mute did not take effect"));
    }

    return MuteOutcome{MuteOutcome::Kind::Unsupported, std::nullopt, "output has no mute or volume control"};
}

std::expected<RestoreOutcome, std::string> restore(const MuteRecord& record) {
    std::optional<AudioObjectId> id;
    // A recorded UID must be found again; the default output is not used in its place, so a
    // different device is never changed. A failed device listing also ends as DeviceMissing.
    if (record.device_uid) {
        auto all = hw::devices();
        if (all) {
            for (AudioObjectId d : *all) {
                // The record's UID is set here, so a device whose UID cannot be read never
                // matches.
                if (platform::device_uid(d) == record.device_uid) {
                    id = d;
                    break;
                }
            }
        }
    } else {
        id = default_output();
    }
    if (!id) return RestoreOutcome::DeviceMissing;
    const HalDevice device{*id};
    // The stored volume selects the path: `mute` leaves it empty when it used the switch.
    if (!record.previous_volume) return restore_switch(device);
    return restore_volume(device, record, *record.previous_volume);
}

// Makes queries that `mute` also begins with and drops the answers. Nothing on the device changes,
// and failures are ignored.
void warm_up() {
    const auto id = default_output();
    if (!id) return;
    if (hw::has_property(*id, kMuteAddress)) (void)hw::is_property_settable(*id, kMuteAddress);
}

nlohmann::ordered_json record_json(const MuteRecord& r) {
    nlohmann::ordered_json j;
    j["device_uid"] = r.device_uid ? nlohmann::ordered_json(*r.device_uid) : nlohmann::ordered_json(nullptr);
    j["method"] = r.method == MuteMethod::Mute ? "mute" : "volume";
    // Set to null first, so the key is present, and in the same position, whether or not a volume
    // follows.
    j["previous_volume"] = nlohmann::ordered_json(nullptr);
    if (r.previous_volume) {
        const nlohmann::json v = json_f32(*r.previous_volume);
        // A volume that `json_f32` does not render as a number stays null.
        if (v.is_number()) j["previous_volume"] = v.get<double>();
    }
    return j;
}

nlohmann::ordered_json outcome_json(const MuteOutcome& o) {
    switch (o.kind) {
        case MuteOutcome::Kind::Muted:
            // A Muted outcome without a record is written with a default one, so the key "record"
            // is always there.
            return {{"result", "muted"}, {"record", record_json(o.record.value_or(MuteRecord{}))}};
        case MuteOutcome::Kind::AlreadyMuted:
            return {{"result", "already_muted"}};
        case MuteOutcome::Kind::Unsupported:
            return {{"result", "unsupported"}, {"reason", o.reason}};
    }
    return {};
}

const char* restore_text(RestoreOutcome o) {
    switch (o) {
        case RestoreOutcome::Restored: return "restored";
        case RestoreOutcome::UserChanged: return "user_changed";
        case RestoreOutcome::DeviceMissing: return "device_missing";
    }
    // Reached only by a value outside the enum, as the switch covers every named one.
    return "restored";
}

std::string debug(const MuteOutcome& o) {
    switch (o.kind) {
        case MuteOutcome::Kind::Muted: {
            const MuteRecord r = o.record.value_or(MuteRecord{});
            const std::string volume = r.previous_volume ? fmt::format("Some({})", *r.previous_volume) : "None";
            // Doubled braces print as single ones. A volume record of 0.5 ends in "method: Volume,
            // previous_volume: Some(0.5) } }", and a switch record in "method: Mute,
            // previous_volume: None } }".
            return fmt::format("Muted {{ record: MuteRecord {{ device_uid: {}, method: {}, previous_volume: {} }} }}",
                               debug_opt(r.device_uid), r.method == MuteMethod::Mute ? "Mute" : "Volume", volume);
        }
        case MuteOutcome::Kind::AlreadyMuted:
            return "AlreadyMuted";
        case MuteOutcome::Kind::Unsupported:
            return fmt::format("Unsupported {{ reason: {} }}", debug_str(o.reason));
    }
    return "";
}

// Gives the enumerator's own name, unlike `restore_text`, which gives the snake_case form.
std::string debug(RestoreOutcome o) {
    switch (o) {
        case RestoreOutcome::Restored: return "Restored";
        case RestoreOutcome::UserChanged: return "UserChanged";
        case RestoreOutcome::DeviceMissing: return "DeviceMissing";
    }
    return "";
}

}  // namespace kiv::system_audio
