/*
 * Sets up an audio input unit ahead of time, so that starting a recording only installs a sink and
 * starts the unit. A key is resolved to a device, prepare configures a unit for it, and on_input
 * then renders each buffer and hands it to the sink that start installed and stop removes. The
 * sink is shared with the audio callback through a mutex which the callback only tries to take.
 * Separately, the device watch compares snapshots of the desired input and invalidates the pool
 * when its route changes; matches applies similar tests before a prepared unit is reused.
 */
#include "prepared_input.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "input_pool_impl.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"

namespace kiv::prepared_input {

namespace audio = platform::audio;
namespace unit = platform::hal_input;

namespace {

std::string os_status(audio::OSStatus status) { return fmt::format("OSStatus {}", status); }

// Zero stands for a rate that is not usable: NaN, infinite, zero or negative. Others are rounded
// to whole hertz, so 44099.6 gives 44100, and the cap keeps the result within 32 bits.
std::uint32_t rounded_rate(double rate) {
    if (!std::isfinite(rate) || rate <= 0.0) return 0;
    return static_cast<std::uint32_t>(std::lround(std::min(rate, 4.0e9)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Hardware lookups

namespace hal {

std::optional<std::string> device_uid(AudioObjectId device) {
    auto uid = audio::device_uid(device);
    if (!uid) return std::nullopt;
    return std::move(*uid);
}

// A failed lookup and the unknown object id both count as no device, so callers have one case to
// handle.
std::optional<AudioObjectId> device_for_uid(std::string_view uid) {
    auto id = audio::device_for_uid(uid);
    if (!id || *id == audio::kAudioObjectUnknown) return std::nullopt;
    return *id;
}

// "default" is looked up anew on each call, so the same key can give another device later.
// "uid:BuiltInMicrophoneDevice" looks up the part after the four-character prefix; a key of
// another form resolves to nothing.
std::optional<AudioObjectId> resolve_key(std::string_view key) {
    if (key == "default") {
        auto id = audio::default_input_device();
        if (!id || *id == audio::kAudioObjectUnknown) return std::nullopt;
        return *id;
    }
    if (key.starts_with("uid:")) return device_for_uid(key.substr(4));
    return std::nullopt;
}

// Each listener holds its own shared reference to the notifier, so the callback stays valid when
// the observer is moved.
DeviceObserver::DeviceObserver(input_pool::DeviceChangeNotifier notifier)
    : notifier_(std::make_shared<input_pool::DeviceChangeNotifier>(std::move(notifier))) {
    for (auto selector : {audio::Selector::DefaultInputDevice, audio::Selector::Devices}) {
        // The listener only sets a flag and wakes the watcher.
        auto id = audio::add_property_listener(audio::kAudioObjectSystemObject, {selector},
                                               [n = notifier_](AudioObjectId, const audio::PropertyAddress&) {
                                                   n->notify();
                                               });
        // One failed registration does not prevent the other; only successful ids are kept for
        // removal.
        if (!id) {
            log_area("prepared-input", "device listener failed: {}", id.error());
            continue;
        }
        registered_.push_back(*id);
    }
}

// The source is left with an empty list, so its destructor cannot remove listeners that now belong
// to this object.
DeviceObserver::DeviceObserver(DeviceObserver&& o) noexcept
    : registered_(std::exchange(o.registered_, {})), notifier_(std::move(o.notifier_)) {}

DeviceObserver::~DeviceObserver() {
    for (auto id : registered_) (void)audio::remove_property_listener(id);
}

}  // namespace hal

// ---------------------------------------------------------------------------------------------------
// Device list

Result<std::vector<InputDeviceInfo>> list_input_devices() {
    // Failing to read the default is not an error here: the list is still returned, with no device
    // marked as default.
    std::optional<AudioObjectId> default_id;
    if (auto d = audio::default_input_device(); d && *d != audio::kAudioObjectUnknown) default_id = *d;
    auto ids = audio::devices();
    if (!ids) return failf("list audio devices: {}", os_status(ids.error()));
    std::vector<InputDeviceInfo> out;
    for (AudioObjectId id : *ids) {
        auto config = audio::stream_configuration(id, audio::Scope::Input);
        // Output-only devices are left out here, as are those whose input configuration cannot be
        // read.
        if (!config || config->empty() || config->front() == 0) continue;
        // The uid is required because it forms the key that resolve_key accepts later. A missing
        // name is tolerated and replaced by the uid.
        auto uid = hal::device_uid(id);
        if (!uid) continue;
        auto name = audio::device_name(id);
        out.push_back(InputDeviceInfo{"uid:" + *uid, name ? std::move(*name) : *uid, default_id == id});
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// The prepared input

PreparedInput::PreparedInput(unit::UnitId u, std::string key, AudioObjectId device)
    : unit_(u), key_(std::move(key)), device_id_(device) {}

// Returns a stopped unit bound to the device the key resolves to now; the key is kept so that
// matches can resolve it again. An error at any step destroys the partly configured object.
Result<std::unique_ptr<PreparedInput>> PreparedInput::prepare(const std::string& key) {
    const auto device = hal::resolve_key(key);
    if (!device) return failf("input device {} is not available", key);

    auto created = unit::new_hal_output_unit();
    if (!created) return failf("create input unit for device {}: {}", *device, os_status(created.error()));
    // From here on the destructor disposes of the unit whatever fails.
    std::unique_ptr<PreparedInput> input(new PreparedInput(*created, key, *device));
    // The braced list makes all four calls, in this order, before the loop looks at a result. The
    // first failure in the list is the one reported.
    for (auto step : {unit::initialize(*created),
                      unit::set_enable_io(*created, unit::UnitScope::Input, unit::kInputElement, true),
                      unit::set_enable_io(*created, unit::UnitScope::Output, unit::kOutputElement, false),
                      unit::set_current_device(*created, *device)}) {
        if (!step) return failf("create input unit for device {}: {}", *device, os_status(step.error()));
    }

    auto hardware = unit::stream_format(*created, unit::UnitScope::Input, unit::kInputElement);
    if (!hardware) return failf("read input hardware format: {}", os_status(hardware.error()));

    // The input element has two sides: its input scope is the hardware format, its output scope is
    // what render delivers. Keeping the hardware rate avoids a rate conversion, while samples
    // become interleaved 32-bit floats. A channel count of 0 or 1 gives mono, and larger counts
    // are kept.
    unit::StreamFormat client;
    client.sample_rate = hardware->sample_rate;
    client.channels_per_frame = hardware->channels_per_frame < 2 ? 1 : hardware->channels_per_frame;
    client.bits_per_channel = 32;
    client.is_float = client.is_packed = client.is_interleaved = true;
    if (auto set = unit::set_stream_format(*created, unit::UnitScope::Output, unit::kInputElement, client); !set)
        return failf("set input client format: {}", os_status(set.error()));

    // The unit stores a raw pointer to this object, so the object must keep its address until the
    // unit is disposed of; moving the unique_ptr does not change that address.
    if (auto cb = unit::set_input_callback(*created, &PreparedInput::on_input, input.get()); !cb)
        return failf("install input callback: {}", os_status(cb.error()));

    input->sample_rate_ = rounded_rate(hardware->sample_rate);
    input->channels_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(client.channels_per_frame, 64));
    input->render_channels_ = input->channels_;
    return input;
}

// The unit is torn down before the members go, since on_input uses the buffer and the sink through
// its raw pointer. The extra unit stop runs even when started_ is false and stop() has skipped it.
PreparedInput::~PreparedInput() {
    stop();
    (void)unit::stop(unit_);
    (void)unit::uninitialize(unit_);
    (void)unit::dispose(unit_);
}

// Tells whether this unit can still serve the key. It fails once the key resolves to a different
// device, the device is dead or unreadable, or its rate has moved, for example from 44100 to
// 48000.
bool PreparedInput::matches(const std::string& key) {
    if (!usable_.load() || key != key_) return false;
    const auto device = hal::resolve_key(key);
    if (!device || *device != device_id_) return false;
    const auto alive = audio::device_is_alive(device_id_);
    if (!alive || !*alive) return false;
    const auto rate = audio::nominal_sample_rate(device_id_);
    // Both sides are rounded the same way, so a fraction of a hertz does not force a rebuild.
    return rate && rounded_rate(*rate) == sample_rate_;
}

Status PreparedInput::start(SampleSink sink) {
    {
        // Declared before the guard so that the replaced sink is destroyed after the unlock. Its
        // destructor may run arbitrary code, and while the lock is held on_input drops buffers.
        std::optional<SampleSink> old;
        auto g = sink_.lock();
        old = std::exchange(*g, std::move(sink));
        g.unlock();
    }
    // The sink is already in place, so the first buffer delivered can reach it.
    if (auto started = unit::start(unit_); !started) {
        {
            auto g = sink_.lock();
            g->reset();
        }
        // Makes matches refuse this unit from now on.
        usable_ = false;
        return failf("start input unit: {}", os_status(started.error()));
    }
    started_ = true;
    return {};
}

// Clearing first ends delivery even if the unit is slow or fails to stop; on_input holds the lock
// during a sink call, so the clear waits for a running call to finish. The second clear leaves no
// sink behind once the unit has been dealt with. Calling this on a unit that was not started only
// clears the sink.
void PreparedInput::stop() {
    auto clear_sink = [this] {
        std::optional<SampleSink> old;
        auto g = sink_.lock();
        old = std::exchange(*g, std::nullopt);
        g.unlock();
    };
    clear_sink();
    if (started_.load()) {
        if (auto stopped = unit::stop(unit_); !stopped) {
            // A unit that did not stop is in doubt, so it is barred from reuse although started_
            // is still cleared below.
            usable_ = false;
            log_area("prepared-input", "stop failed: {}", os_status(stopped.error()));
        }
        started_ = false;
    }
    clear_sink();
}

// Runs for each buffer the unit has ready. The format is read again only when the frame count
// changes, so steady buffers need neither that query nor a resize; 512 frames of 2 channels need
// 1024 floats.
audio::OSStatus PreparedInput::on_input(void* ctx, unit::UnitId u, std::uint32_t frames) {
    auto* self = static_cast<PreparedInput*>(ctx);
    if (frames != self->last_frames_) {
        auto format = unit::stream_format(u, unit::UnitScope::Output, unit::kInputElement);
        if (!format) return format.error();
        self->render_channels_ = std::max<std::uint32_t>(1, format->channels_per_frame);
        // Grows only when a buffer is larger than every earlier one.
        self->buffer_.resize(static_cast<std::size_t>(frames) * self->render_channels_);
        self->last_frames_ = frames;
    }
    const std::span<float> samples(self->buffer_.data(), static_cast<std::size_t>(frames) * self->render_channels_);
    // Rendering comes before the lock attempt, so the unit's data is consumed even when the buffer
    // is then dropped.
    if (auto rendered = unit::render(u, unit::kInputElement, frames, samples); !rendered) return rendered.error();
    auto g = self->sink_.try_lock();
    if (!g) return 0;  // a session is installing or removing its callback: this buffer is dropped
    // The three stars go through the optional guard and the lock to the stored optional and then
    // the sink itself. The two tests cover no sink installed and a sink that holds no callable.
    if (**g && ***g) (***g)(samples);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Device watch

void emit_audio_devices_changed() { write_event_line(nlohmann::json{{"event", "audio-devices-changed"}}); }

std::optional<AudioObjectId> current_default_input() {
    auto id = audio::default_input_device();
    if (!id || *id == audio::kAudioObjectUnknown) return std::nullopt;
    return *id;
}

// An unresolved key leaves the remaining fields at their defaults. An alive state that cannot be
// read counts as not alive, whereas an unreadable rate is recorded as its own state, so
// check_devices can tell it from a changed value.
DeviceSnapshot take_snapshot(const std::string& key) {
    DeviceSnapshot s;
    s.key = key;
    const auto device = hal::resolve_key(key);
    if (!device) return s;
    s.resolved = true;
    s.device = *device;
    const auto alive = audio::device_is_alive(*device);
    s.alive = alive && *alive;
    if (auto rate = audio::nominal_sample_rate(*device)) {
        s.rate_state = DeviceSnapshot::Rate::Read;
        s.rate = *rate;
    } else {
        s.rate_state = DeviceSnapshot::Rate::Unreadable;
    }
    return s;
}

// Compares the present devices with the previous snapshot, which it then replaces. Returns true
// only for a change to the desired input; a notification or a new default alone emits the event
// but leaves the pool as it is.
bool check_devices(const InputPool& pool, WatchSnapshot& previous) {
    const std::string key = pool.desired_key();
    DeviceSnapshot now = take_snapshot(key);
    const std::optional<AudioObjectId> default_now = current_default_input();
    const bool default_changed = default_now != previous.default_input;

    bool input_changed = false;
    bool fired;
    // After a switch of key the old snapshot describes another input, so comparing them would
    // report a false route change. The new snapshot just becomes the baseline.
    if (key != previous.input.key) {
        fired = pool.notifier().take_fired();
    } else {
        const DeviceSnapshot& before = previous.input;
        if (before.resolved && !now.resolved) {
            input_changed = true;
        } else if (now.resolved && (!before.resolved || before.device != now.device || before.alive != now.alive)) {
            input_changed = true;
        } else if (now.resolved) {
            using Rate = DeviceSnapshot::Rate;
            // A rate going from 44100 to 48000, from readable to unreadable, or back again counts
            // as a change. Staying unreadable does not, so a device that never reports its rate
            // causes no repeated rebuilds.
            if (now.rate_state == Rate::Read)
                input_changed = before.rate_state != Rate::Read || before.rate != now.rate;
            else if (now.rate_state == Rate::Unreadable)
                input_changed = before.rate_state == Rate::Read;
        }
        fired = pool.notifier().take_fired();
    }
    if (input_changed) {
        log_area("prepared-input", "input route changed; rebuilding stopped input");
        // The pool is invalidated before the event goes out, so a reader of the event cannot act
        // on it ahead of the invalidation. One event covers both a route change and a new default
        // found in the same check.
        pool.invalidate();
        emit_audio_devices_changed();
    } else if (fired || default_changed) {
        emit_audio_devices_changed();
    }
    previous.input = std::move(now);
    previous.default_input = default_now;
    return input_changed;
}

input_pool::PendingWatcher PreparedInput::watch_device_changes(const InputPool& pool) {
    return prepared_input::watch_device_changes(pool);
}

input_pool::PendingWatcher watch_device_changes(const InputPool& pool) {
    auto notifier = pool.notifier();
    // The observer is registered before the first snapshot is taken: a change from here on either shows
    // in the snapshot or is reported to the observer (and waits for the watcher's thread).
    auto setup = [notifier] {
        hal::DeviceObserver observer(notifier);
        // Read before the observer is moved into the result, because the move empties its list of
        // registrations.
        const bool reliable = observer.reliable();
        // The first snapshot uses the "default" key. If the pool wants another input by the first
        // check, the key comparison there adopts it without reporting a route change.
        WatchSnapshot first{take_snapshot("default"), current_default_input()};
        return WatchStart<hal::DeviceObserver, WatchSnapshot>{std::move(observer), std::move(first), reliable};
    };
    auto check = [](const InputPool& p, WatchSnapshot& snapshot) { (void)check_devices(p, snapshot); };
    return pool.watch_changes_with_setup(std::move(setup), std::move(check));
}

}  // namespace kiv::prepared_input
