// The prepared microphone input: a HAL input unit opened on one device and configured for interleaved
// 32-bit float samples, whose render callback forwards each buffer to the session callback installed at
// the moment. Also the hardware lookups the pool and the device list need, the device-change observer,
// and the device watch that rebuilds the prepared input and writes "audio-devices-changed".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input_pool.hpp"
#include "platform/audio.hpp"
#include "platform/hal_input.hpp"
#include "support/error.hpp"
#include "support/mutex.hpp"

namespace kiv::prepared_input {

using platform::audio::AudioObjectId;

// One input device as the hardware layer reports it.
struct InputDeviceInfo {
    std::string id;  // "uid:" + the device's UID
    std::string name;
    bool is_default = false;
    friend bool operator==(const InputDeviceInfo&, const InputDeviceInfo&) = default;
};

// The input devices in the order the system reports them. Blocking.
Result<std::vector<InputDeviceInfo>> list_input_devices();

// The session callback: one buffer of interleaved 32-bit floats, on the audio system's real-time thread.
// It must return quickly and never wait.
using SampleSink = std::move_only_function<void(std::span<const float>)>;

class PreparedInput {
public:
    // Opens and configures a unit for `key` ("default" or "uid:" + UID); not started. Blocking.
    static Result<std::unique_ptr<PreparedInput>> prepare(const std::string& key);

    PreparedInput(const PreparedInput&) = delete;
    PreparedInput& operator=(const PreparedInput&) = delete;
    // Stops it, then stops, uninitialises and disposes of the unit. May block.
    ~PreparedInput();

    // Usable, prepared for `key`, which still resolves to the same device, alive, at the same rate.
    bool matches(const std::string& key);
    // Installs `sink` (dropping an earlier one) and starts the unit. A failure leaves it unusable.
    Status start(SampleSink sink);
    // Removes the sink and stops the unit. Once it has returned, the sink that was installed is not
    // running and will never be called again.
    void stop();

    const std::string& key() const { return key_; }
    AudioObjectId device_id() const { return device_id_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }
    bool started() const { return started_.load(); }
    bool usable() const { return usable_.load(); }

    // Sets up the pool's watcher with this input's device checks (see watch_device_changes below).
    static input_pool::PendingWatcher watch_device_changes(const InputPool& pool);

private:
    PreparedInput(platform::hal_input::UnitId unit, std::string key, AudioObjectId device);
    static platform::audio::OSStatus on_input(void* self, platform::hal_input::UnitId unit, std::uint32_t frames);

    platform::hal_input::UnitId unit_;
    std::string key_;
    Mutex<std::optional<SampleSink>> sink_;
    AudioObjectId device_id_;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 1;
    std::atomic<bool> started_{false};
    std::atomic<bool> usable_{true};
    bool unit_created_ = true;
    // Render state; touched only on the unit's real-time thread.
    std::uint32_t last_frames_ = 0;
    std::uint32_t render_channels_ = 1;
    std::vector<float> buffer_;
};

// Sets up the device watcher of `pool`: its observer is registered and its first snapshot taken before
// this returns, so a device change from then on is reported once the returned watcher is started.
input_pool::PendingWatcher watch_device_changes(const InputPool& pool);

// Writes {"event":"audio-devices-changed"}.
void emit_audio_devices_changed();

namespace hal {

// The device's UID, or nothing when it cannot be read.
std::optional<std::string> device_uid(AudioObjectId device);
// The device a UID names, or nothing when the lookup fails or finds none.
std::optional<AudioObjectId> device_for_uid(std::string_view uid);
// The device a pool key names: the default input for "default", the UID's device for "uid:...".
std::optional<AudioObjectId> resolve_key(std::string_view key);

// Listeners of the default input and the device list that wake the pool's watcher. Destroying it
// removes every registered listener.
class DeviceObserver {
public:
    explicit DeviceObserver(input_pool::DeviceChangeNotifier notifier);
    DeviceObserver(DeviceObserver&& o) noexcept;
    DeviceObserver& operator=(DeviceObserver&&) = delete;
    ~DeviceObserver();
    // Both listeners were registered.
    bool reliable() const { return registered_.size() == 2; }

private:
    std::vector<platform::audio::ListenerId> registered_;
    std::shared_ptr<input_pool::DeviceChangeNotifier> notifier_;
};

}  // namespace hal

// The watcher's view of the wanted input.
struct DeviceSnapshot {
    enum class Rate { NotResolved, Unreadable, Read };
    std::string key;
    bool resolved = false;
    AudioObjectId device = platform::audio::kAudioObjectUnknown;
    bool alive = false;
    Rate rate_state = Rate::NotResolved;
    double rate = 0.0;

    bool operator==(const DeviceSnapshot&) const = default;
};

struct WatchSnapshot {
    DeviceSnapshot input;
    std::optional<AudioObjectId> default_input;

    bool operator==(const WatchSnapshot&) const = default;
};

DeviceSnapshot take_snapshot(const std::string& key);
std::optional<AudioObjectId> current_default_input();

// One check of the watcher: compares with `previous`, invalidates the pool when the wanted input
// changed, writes the event line when anything changed, and stores the new snapshot in `previous`.
// Answers whether the input was rebuilt.
bool check_devices(const InputPool& pool, WatchSnapshot& previous);

}  // namespace kiv::prepared_input
