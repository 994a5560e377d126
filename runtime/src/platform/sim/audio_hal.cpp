// The simulated audio hardware's answers through the platform interface: HAL properties, output
// controls and property listeners, each with its named failure point, and the platform functions that
// forward to the process-wide model.
#include "platform/sim/audio.hpp"

#include <algorithm>
#include <cmath>

#include "platform/sim/world.hpp"

namespace kiv::platform::sim {

using audio::AudioObjectId;
using audio::HalResult;
using audio::HalStatus;
using audio::OSStatus;
using audio::PropertyAddress;
using audio::Scope;
using audio::Selector;

// Needs a local `s` holding the locked state, since the failure list lives in it. On a hit it
// returns from the enclosing function with the injected status and uses up one of that failure's
// calls, so its position among the other checks decides which calls count. The do/while wrapper
// makes it a single statement.
#define KIV_SIM_FAIL(point, device)                                                     \
    do {                                                                                \
        if (auto injected = take_failure_locked(*s, point, device))                     \
            return std::unexpected(*injected);                                          \
    } while (0)

HalResult<AudioObjectId> AudioModel::default_input_device() {
    auto s = state_.lock();
    KIV_SIM_FAIL("default_input", audio::kAudioObjectUnknown);
    // Having no default input is not an error: the call succeeds and answers kAudioObjectUnknown,
    // so callers must check the id as well as the result.
    return s->default_input;
}

HalResult<AudioObjectId> AudioModel::default_output_device() {
    auto s = state_.lock();
    KIV_SIM_FAIL("default_output", audio::kAudioObjectUnknown);
    return s->default_output;
}

HalResult<std::vector<AudioObjectId>> AudioModel::devices() {
    auto s = state_.lock();
    KIV_SIM_FAIL("devices", audio::kAudioObjectUnknown);
    // The ids are copied out in the model's order under the lock. Input and output devices share
    // the one list, so callers tell them apart by their stream configuration.
    std::vector<AudioObjectId> ids;
    for (const auto& d : s->devices) ids.push_back(d.id);
    return ids;
}

HalResult<AudioObjectId> AudioModel::device_for_uid(std::string_view uid) {
    auto s = state_.lock();
    KIV_SIM_FAIL("translate_uid", audio::kAudioObjectUnknown);
    for (const auto& d : s->devices)
        if (d.uid == uid) return d.id;
    // An unknown UID is a successful answer of kAudioObjectUnknown, unlike an unknown object id,
    // which the per-device calls below answer with a bad-object error.
    return audio::kAudioObjectUnknown;
}

HalResult<std::string> AudioModel::device_uid(AudioObjectId device) {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    // The device is looked up before the failure point is tried, here and in the other per-device
    // reads, so a call for an unplugged device does not use up an injected failure.
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    KIV_SIM_FAIL("device_uid", device);
    return d->uid;
}

HalResult<std::string> AudioModel::device_name(AudioObjectId device) {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    KIV_SIM_FAIL("device_name", device);
    return d->name;
}

HalResult<bool> AudioModel::device_is_alive(AudioObjectId device) {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    KIV_SIM_FAIL("is_alive", device);
    // Only the stored flag is reported. A device that has been removed altogether never gets this
    // far; it answers the bad-object error above.
    return d->alive;
}

HalResult<double> AudioModel::nominal_sample_rate(AudioObjectId device) {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    KIV_SIM_FAIL("nominal_sample_rate", device);
    return d->nominal_sample_rate;
}

HalResult<std::vector<std::uint32_t>> AudioModel::stream_configuration(AudioObjectId device, Scope scope) {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    KIV_SIM_FAIL("stream_configuration", device);
    // A scope other than Input or Output counts as zero channels. The result lists channels per
    // buffer, and a device has at most one buffer per direction: with two input channels and no
    // outputs, Input gives {2} and Output gives an empty list.
    const std::uint32_t channels = scope == Scope::Input    ? d->input_channels
                                   : scope == Scope::Output ? d->output_channels
                                                            : 0;
    if (channels == 0) return std::vector<std::uint32_t>{};
    return std::vector<std::uint32_t>{channels};
}

bool AudioModel::has_property(AudioObjectId object, const PropertyAddress& address) {
    auto s = state_.lock();
    // The system object is not in the device list, so it has to be handled before the lookup,
    // which would otherwise report its properties as missing.
    if (object == audio::kAudioObjectSystemObject) {
        switch (address.selector) {
            case Selector::Devices:
            case Selector::DefaultInputDevice:
            case Selector::DefaultOutputDevice:
            case Selector::TranslateUidToDevice:
                return true;
            default:
                return false;
        }
    }
    const auto* d = find(*s, object);
    if (!d) return false;
    switch (address.selector) {
        case Selector::DeviceUid:
        case Selector::Name:
        case Selector::DeviceIsAlive:
        case Selector::NominalSampleRate:
        case Selector::StreamConfiguration:
            return true;
        case Selector::Mute:
            // The return type has no room for a status, so an injected failure shows up as a
            // missing property. The failure is taken before scope and channels are looked at, so
            // even a query with the wrong scope uses it up.
            if (take_failure_locked(*s, "mute.has", object)) return false;
            return address.scope == Scope::Output && d->output_channels > 0 && d->has_mute;
        case Selector::VirtualMainVolume:
            if (take_failure_locked(*s, "volume.has", object)) return false;
            return address.scope == Scope::Output && d->output_channels > 0 && d->has_volume;
        default:
            return false;
    }
}

HalResult<bool> AudioModel::is_property_settable(AudioObjectId object, const PropertyAddress& address) {
    // has_property() locks the state itself, so it must finish before the lock below is taken. It
    // also passes the "mute.has" and "volume.has" points: a failure injected there makes this call
    // answer the unknown-property error, and uses up one of its calls.
    if (!has_property(object, address)) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    auto s = state_.lock();
    const auto* d = find(*s, object);
    // The lock was released after has_property(), so a device unplugged in between also ends up
    // here and answers false.
    if (d == nullptr) return false;  // system object: nothing settable through this interface
    switch (address.selector) {
        case Selector::Mute:
            KIV_SIM_FAIL("mute.settable", object);
            return d->mute_settable;
        case Selector::VirtualMainVolume:
            KIV_SIM_FAIL("volume.settable", object);
            return d->volume_settable;
        default:
            return false;
    }
}

HalResult<bool> AudioModel::output_mute(AudioObjectId device) {
    auto s = state_.lock();
    auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    // A device without output channels has no mute switch, whatever its has_mute flag says;
    // has_property() applies the same rule.
    if (d->output_channels == 0 || !d->has_mute) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    KIV_SIM_FAIL("mute.read", device);
    // The scheduled change is handled after the failure check, so a read that fails does not count
    // towards `after_reads`. Mute and volume reads draw on the same schedule: with after_reads =
    // 2, a mute read followed by a volume read makes the change visible in the volume read.
    apply_user_change_locked(*d);
    return d->muted;
}

HalStatus AudioModel::set_output_mute(AudioObjectId device, bool muted) {
    auto s = state_.lock();
    auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    if (d->output_channels == 0 || !d->has_mute) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    // Refusals come before the failure point and the sticky counter, so a write to a fixed switch
    // uses up neither.
    if (!d->mute_settable) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    KIV_SIM_FAIL("mute.write", device);
    // With a count of 2, the first two writes answer success and leave the switch alone, and the
    // third takes effect. The caller can notice this only by reading the value back.
    if (d->sticky_mute_writes > 0) {
        --d->sticky_mute_writes;
        return {};
    }
    d->muted = muted;
    return {};
}

HalResult<float> AudioModel::output_volume(AudioObjectId device) {
    auto s = state_.lock();
    auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    if (d->output_channels == 0 || !d->has_volume) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    KIV_SIM_FAIL("volume.read", device);
    apply_user_change_locked(*d);
    return d->volume;
}

HalStatus AudioModel::set_output_volume(AudioObjectId device, float volume) {
    auto s = state_.lock();
    auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    if (d->output_channels == 0 || !d->has_volume) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    if (!d->volume_settable) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    // std::clamp hands NaN back unchanged because its comparisons are all false, so without this
    // check NaN could be stored as the volume. Infinities are refused too rather than clamped.
    if (!std::isfinite(volume)) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    KIV_SIM_FAIL("volume.write", device);
    if (d->sticky_volume_writes > 0) {
        --d->sticky_volume_writes;
        return {};
    }
    // Out-of-range values are not errors: 1.5 is stored as 1.0 and -0.2 as 0.0, so a later read
    // can differ from what was written.
    d->volume = std::clamp(volume, 0.0f, 1.0f);
    return {};
}

HalResult<audio::ListenerId> AudioModel::add_property_listener(AudioObjectId object, const PropertyAddress& address,
                                                               audio::PropertyListener listener) {
    // An empty listener is refused up front, because a later notification would have nothing to
    // call.
    if (!listener) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    {
        // The state lock covers only the object check and the failure point. It is released before
        // the listener list is touched, so the two are not nested here.
        auto s = state_.lock();
        if (object != audio::kAudioObjectSystemObject && find(*s, object) == nullptr)
            return std::unexpected(audio::kAudioHardwareBadObjectError);
        KIV_SIM_FAIL("add_listener", object);
    }
    // The object and the address together form the key under which changes are matched. The
    // returned id is what remove_property_listener() needs later.
    return listeners_.add({object, address}, std::move(listener));
}

HalStatus AudioModel::remove_property_listener(audio::ListenerId id) {
    // An id the list does not hold, such as one already removed, is reported as an illegal
    // operation.
    if (!listeners_.remove(id)) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    return {};
}

#undef KIV_SIM_FAIL

}  // namespace kiv::platform::sim

// The platform interface, served by the process-wide simulated desktop.
namespace kiv::platform::audio {

using sim::world;

// These free functions keep no state of their own. Each passes its arguments on to the member of
// the same name, so locking, failure points and error codes are those described above.
HalResult<AudioObjectId> default_input_device() { return world().audio().default_input_device(); }
HalResult<AudioObjectId> default_output_device() { return world().audio().default_output_device(); }
HalResult<std::vector<AudioObjectId>> devices() { return world().audio().devices(); }
HalResult<AudioObjectId> device_for_uid(std::string_view uid) { return world().audio().device_for_uid(uid); }
HalResult<std::string> device_uid(AudioObjectId device) { return world().audio().device_uid(device); }
HalResult<std::string> device_name(AudioObjectId device) { return world().audio().device_name(device); }
HalResult<bool> device_is_alive(AudioObjectId device) { return world().audio().device_is_alive(device); }
HalResult<double> nominal_sample_rate(AudioObjectId device) { return world().audio().nominal_sample_rate(device); }
HalResult<std::vector<std::uint32_t>> stream_configuration(AudioObjectId device, Scope scope) {
    return world().audio().stream_configuration(device, scope);
}
bool has_property(AudioObjectId object, const PropertyAddress& address) {
    return world().audio().has_property(object, address);
}
HalResult<bool> is_property_settable(AudioObjectId object, const PropertyAddress& address) {
    return world().audio().is_property_settable(object, address);
}
HalResult<bool> output_mute(AudioObjectId device) { return world().audio().output_mute(device); }
HalStatus set_output_mute(AudioObjectId device, bool muted) { return world().audio().set_output_mute(device, muted); }
HalResult<float> output_volume(AudioObjectId device) { return world().audio().output_volume(device); }
HalStatus set_output_volume(AudioObjectId device, float volume) {
    return world().audio().set_output_volume(device, volume);
}
HalResult<ListenerId> add_property_listener(AudioObjectId object, const PropertyAddress& address,
                                            PropertyListener listener) {
    return world().audio().add_property_listener(object, address, std::move(listener));
}
HalStatus remove_property_listener(ListenerId id) { return world().audio().remove_property_listener(id); }

}  // namespace kiv::platform::audio
