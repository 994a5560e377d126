/*
 * Produces the sound that simulated input devices hear and delivers it, buffer by buffer, through
 * two interfaces: HAL input units and input streams. Both run on the same worker thread class,
 * which asks the audio model for the device's current state before each buffer, lets a generator
 * fill interleaved floats, and hands them to a delivery function. For a unit, that function parks
 * the buffer and calls the input callback, which fetches the samples through render(); for a
 * stream, it converts them to the callback's sample type. A unit must be initialized, have input
 * enabled and have a callback before it starts, and its device, format and callback can change
 * only while it is stopped. Units are found by id in a process-wide map, and streams are
 * registered weakly so that errors can be reported to them from outside.
 */
#include "platform/sim/audio_io.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/audio_io.hpp"
#include "platform/hal_input.hpp"
#include "platform/sim/world.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace kiv::platform::sim {

using audio::AudioObjectId;
using audio::OSStatus;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------
// Sources

void SourceGenerator::reset(const AudioSource& source, double sample_rate) {
    // The copy shares ownership of any WAV data, so the samples stay valid even if the model
    // switches to another source in the meantime.
    source_ = source;
    // Tone divides by the rate, so zero and negative rates are replaced. NaN also fails the
    // comparison and becomes 48000.
    sample_rate_ = sample_rate > 0.0 ? sample_rate : 48000.0;
    phase_ = 0.0;
    frame_ = 0;
}

// Fills whole interleaved frames and carries on where the previous call ended, so consecutive
// buffers join without a gap whatever their sizes. Position and phase go back to zero only in
// reset().
void SourceGenerator::fill(std::span<float> out, std::uint32_t channels) {
    if (channels == 0) return;
    const std::size_t frames = out.size() / channels;
    switch (source_.kind) {
        case AudioSource::Kind::Silence:
            std::fill(out.begin(), out.end(), 0.0f);
            break;
        case AudioSource::Kind::Tone: {
            // Phase advance per frame: 440 Hz at 48000 Hz gives about 0.0576 radians.
            const double step = 2.0 * std::numbers::pi * source_.frequency / sample_rate_;
            for (std::size_t f = 0; f < frames; ++f) {
                const float v = source_.amplitude * static_cast<float>(std::sin(phase_));
                phase_ += step;
                // Keeping the phase small preserves the precision of the sine over long captures.
                // One subtraction is enough as long as the step is below a full turn, that is,
                // while the frequency is below the sample rate.
                if (phase_ >= 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
                for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = v;
            }
            break;
        }
        case AudioSource::Kind::Sawtooth:
            for (std::size_t f = 0; f < frames; ++f) {
                const auto k = static_cast<float>((frame_ + f) % 32768);
                // The added half keeps the value clear of whole numbers, so rounding in the
                // division and the later multiplication cannot pull it just below k and truncate
                // to k - 1. Frame 0 scales back to 0.5 and gives 0; frame 32767 would slightly
                // exceed 1, is capped, and still gives 32767; frame 32768 starts again at 0.
                const float v = std::min(1.0f, (k + 0.5f) / 32767.0f);
                for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = v;
            }
            break;
        case AudioSource::Kind::Wav: {
            const WavData* w = source_.wav.get();
            // Missing data or a zero channel count gives zero frames, which makes the whole buffer
            // silent below. The integer division also ignores an incomplete last frame.
            const std::size_t wav_frames = w && w->channels ? w->samples.size() / w->channels : 0;
            for (std::size_t f = 0; f < frames; ++f) {
                std::uint64_t pos = frame_ + f;
                // The check for zero frames prevents a modulo by zero. In a looped file of 100
                // frames, position 250 reads frame 50.
                if (source_.loop && wav_frames > 0) pos %= wav_frames;
                for (std::uint32_t c = 0; c < channels; ++c) {
                    float v = 0.0f;
                    if (pos < wav_frames) {
                        // Extra device channels repeat the file's last one: a stereo file on four
                        // channels is read as 0, 1, 1, 1. Dereferencing `w` is valid here because
                        // pos < wav_frames can hold only when there is data with at least one
                        // channel.
                        const std::uint32_t wc = std::min<std::uint32_t>(c, w->channels - 1u);
                        v = w->samples[pos * w->channels + wc];
                    }
                    out[f * channels + c] = v;
                }
            }
            break;
        }
    }
    // The position advances for every kind of source, though only Sawtooth and Wav read it; Tone
    // keeps its place in the phase.
    frame_ += frames;
}

// ---------------------------------------------------------------------------------------------------
// The IO thread

namespace {

// Counts the IO threads of units and streams together: raised when one has started, lowered once
// when it is stopped.
std::atomic<std::size_t> g_running{0};

// One running input: a thread that paces the device's buffers in (scaled) real time and hands each to
// `deliver` (frames of `channels` interleaved floats). `lost` runs once when the device disappears.
class IoThread {
public:
    using Deliver = std::function<void(std::span<const float> samples, std::uint32_t frames)>;
    using Lost = std::function<void()>;

    // Rate and channel count are fixed for the life of the thread. If the device's nominal rate or
    // channel count changes later, buffers keep this layout and pace until a new IoThread is made.
    IoThread(AudioObjectId device, double rate, std::uint32_t channels, Deliver deliver, Lost lost)
        : device_(device), rate_(rate), channels_(channels), deliver_(std::move(deliver)), lost_(std::move(lost)) {}
    ~IoThread() { stop(); }

    Status start() {
        auto t = spawn_named_thread("sim-audio-io", [this] { run(); });
        if (!t) return std::unexpected(std::move(t.error()));
        id_ = t->get_id();
        thread_ = std::move(*t);
        ++g_running;
        return {};
    }

    // Halts the thread; when called from outside it, waits until it has ended.
    void stop() {
        {
            // The flag is set under the mutex that wait_until() holds while checking it, so the
            // wake-up cannot fall between that check and the thread going to sleep.
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        // Makes repeated calls harmless: the destructor calls stop() again after an explicit stop,
        // and without this return g_running would be lowered twice for one start.
        if (!thread_.joinable()) return;
        // A thread cannot join itself; std::thread::join would throw, so a stop from within a
        // callback takes the other branch.
        if (std::this_thread::get_id() == id_) {
            thread_.detach();
        } else {
            thread_.join();
        }
        --g_running;
    }

private:
    // False once stopping.
    bool wait_until(Clock::time_point t) {
        std::unique_lock lk(mu_);
        // The predicate covers both spurious wake-ups and a stop that was requested before the
        // wait began, which then returns at once.
        cv_.wait_until(lk, t, [&] { return stopping_; });
        return !stopping_;
    }

    void run() {
        auto& model = world().audio();
        SourceGenerator gen;
        // Differs from the 0 at which a device's generation starts, so the generator is set up
        // before the first buffer is filled.
        std::uint64_t generation = UINT64_MAX;
        std::size_t pattern_pos = 0;
        std::vector<float> buf;
        bool lost_reported = false;
        Clock::time_point next = Clock::now();
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (stopping_) return;
            }
            // Works on a copy taken once per buffer, so a change to the device takes effect at a
            // buffer boundary and never in the middle of one.
            const InputDelivery d = model.input_delivery(device_);
            // Reported once per thread, even though the loop goes on polling the missing device
            // until someone calls stop(). Losing the device does not end the thread.
            if (!d.present && !lost_reported) {
                lost_reported = true;
                if (lost_) lost_();
            }
            // Without anything to deliver, the thread polls every 5 ms. Moving `next` to the
            // present keeps the idle time from being made up in a burst once delivery resumes. The
            // empty-pattern check also protects the modulo below from dividing by zero.
            if (!d.present || !d.alive || d.dead || d.frame_pattern.empty()) {
                if (!wait_until(Clock::now() + std::chrono::milliseconds(5))) return;
                next = Clock::now();
                continue;
            }
            // A changed source starts from its first frame. A mere pause in delivery leaves the
            // generation alone, so the same source then continues from where it stopped.
            if (d.source_generation != generation) {
                generation = d.source_generation;
                gen.reset(d.source, rate_);
            }
            // The default pattern yields 480, 512, 496, 464 and then 480 again. The counter is not
            // reset when the pattern changes, so a new pattern may begin at an entry other than
            // its first.
            const std::uint32_t frames = d.frame_pattern[pattern_pos++ % d.frame_pattern.size()];
            buf.resize(static_cast<std::size_t>(frames) * channels_);
            gen.fill(buf, channels_);
            deliver_(buf, frames);
            // Each deadline builds on the previous one, not on the current time, so time spent in
            // the callback does not add up to drift. 480 frames at 48000 Hz last 10 ms, or 5 ms at
            // speed 2.
            next += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(frames / rate_ / d.speed));
            const auto now = Clock::now();
            // A delay of up to 200 ms is made up by delivering buffers without waiting. Beyond
            // that the backlog is dropped and pacing restarts from now, which prevents a long
            // burst after a stall.
            if (next < now - std::chrono::milliseconds(200)) next = now;  // fell far behind: catch up
            if (!wait_until(next)) return;
        }
    }

    const AudioObjectId device_;
    const double rate_;
    const std::uint32_t channels_;
    Deliver deliver_;
    Lost lost_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id id_;
};

// ---------------------------------------------------------------------------------------------------
// HAL input units

struct SimUnit {
    // Guards the settings below and `io`, but not the pending buffer. It must not be held while
    // the IO thread is joined, because a callback may be waiting for it in a call such as
    // stream_format().
    std::mutex mu;
    bool initialized = false;
    AudioObjectId device = audio::kAudioObjectUnknown;
    bool input_enabled = false;
    bool output_enabled = true;
    // When absent, start() uses the hardware format the device has at that moment.
    std::optional<hal_input::StreamFormat> client_format;
    hal_input::InputCallback callback = nullptr;
    // Handed back unchanged on each callback. The unit does not own it, so it has to stay valid
    // until the unit has stopped.
    void* context = nullptr;
    // Set exactly while the unit counts as running; the setters for device, format and callback
    // refuse to work while it is.
    std::unique_ptr<IoThread> io;
    // The buffer being delivered; touched only on the unit's IO thread.
    const float* pending = nullptr;
    std::uint32_t pending_frames = 0;
    std::uint32_t pending_channels = 0;
    std::uint32_t last_frames = 0;
};

// Created on first use and never destroyed, so a thread still running during process exit does not
// find the map already torn down.
Mutex<std::map<hal_input::UnitId, std::shared_ptr<SimUnit>>>& units() {
    static auto* u = new Mutex<std::map<hal_input::UnitId, std::shared_ptr<SimUnit>>>();
    return *u;
}
// Ids only count up, so a disposed unit's id is not handed to a later unit, and a stale id fails
// the lookup instead of reaching the wrong unit.
std::atomic<hal_input::UnitId> g_next_unit{1};

// Returns shared ownership, so a unit that is disposed by another thread stays in memory until the
// current call has finished with it. The map lock is released on return.
std::shared_ptr<SimUnit> find_unit(hal_input::UnitId id) {
    auto g = units().lock();
    auto it = g->find(id);
    return it == g->end() ? nullptr : it->second;
}

std::optional<OSStatus> injected(std::string_view point, AudioObjectId device) {
    return world().audio().take_failure(point, device);
}

// Reports 32-bit float whatever sample format the device is set to, because the generator produces
// nothing else. Callers check `present` first, as an absent device would give a format with zero
// rate and channels.
hal_input::StreamFormat hardware_format(const InputDelivery& d) {
    hal_input::StreamFormat f;
    f.sample_rate = d.sample_rate;
    f.channels_per_frame = d.channels;
    f.bits_per_channel = 32;
    f.is_float = true;
    return f;
}

// ---------------------------------------------------------------------------------------------------
// Streams

std::string backend_error(OSStatus status) {
    return fmt::format("A backend-specific error has occurred: OSStatus {}", status);
}

}  // namespace

}  // namespace kiv::platform::sim

namespace kiv::platform::audio_io {

struct InputStream::Impl {
    Device device;
    StreamConfig config;
    DataCallback data;
    // Separate from `mu` because errors can arrive from the IO thread and from
    // report_stream_error() at the same time. Holding it during the callback keeps two reports on
    // one stream from overlapping.
    std::mutex error_mu;
    ErrorCallback error;
    // Guards `io`, which is set exactly while the stream is playing.
    std::mutex mu;
    std::unique_ptr<sim::IoThread> io;
    // Conversion buffers, kept between deliveries so that their memory is reused. The spans handed
    // to the data callback point into them and are valid only during that call.
    std::vector<std::int16_t> i16;
    std::vector<std::uint16_t> u16;

    void report(std::string_view message) {
        std::lock_guard lk(error_mu);
        if (error) error(message);
    }
    void stop() {
        std::unique_ptr<sim::IoThread> io_taken;
        {
            // The thread is taken out under the lock but stopped after it is released; joining
            // with the lock held would hang if the data callback were waiting for it in play(). A
            // second stop finds nothing to do.
            std::lock_guard lk(mu);
            io_taken = std::move(io);
        }
        if (io_taken) io_taken->stop();
    }
};

}  // namespace kiv::platform::audio_io

namespace kiv::platform::sim {

namespace {

// Weak pointers keep the registry from prolonging a stream's life. Expired entries remain until
// build_input_stream() clears them out.
Mutex<std::vector<std::weak_ptr<audio_io::InputStream::Impl>>>& streams() {
    static auto* s = new Mutex<std::vector<std::weak_ptr<audio_io::InputStream::Impl>>>();
    return *s;
}

}  // namespace

std::size_t running_inputs() { return g_running.load(); }

std::size_t report_stream_error(AudioObjectId device, std::string_view message) {
    // Strong references are collected under the lock and the callbacks run after it is released,
    // so an error callback may build another stream without blocking on the registry. The
    // references also keep each stream's state alive during its report.
    std::vector<std::shared_ptr<audio_io::InputStream::Impl>> live;
    {
        auto g = streams().lock();
        for (const auto& w : *g)
            if (auto s = w.lock(); s && s->device.id == device) live.push_back(std::move(s));
    }
    for (const auto& s : live) s->report(message);
    // Counts the matching streams that still exist, including those not playing and those without
    // an error callback.
    return live.size();
}

}  // namespace kiv::platform::sim

// ---------------------------------------------------------------------------------------------------
// platform/hal_input.hpp

namespace kiv::platform::hal_input {

using sim::find_unit;
using sim::injected;

// Declares `u` in the calling function, which is why it cannot be wrapped in a do/while block and
// must stand as a statement of its own. Holding `u` keeps the unit alive for the rest of the call.
#define KIV_UNIT_OR_FAIL(u, id)                                                        \
    auto u = find_unit(id);                                                            \
    if (!u) return std::unexpected(kAudioComponentErr_InstanceInvalidated)

#define KIV_UNIT_INJECT(point, device)                                                 \
    do {                                                                               \
        if (auto status = injected(point, device)) return std::unexpected(*status);    \
    } while (0)

// A new unit has input disabled, no device and no callback, and is not initialized, so all of
// these have to be set up before start() succeeds.
HalResult<UnitId> new_hal_output_unit() {
    KIV_UNIT_INJECT("unit.new", audio::kAudioObjectUnknown);
    const UnitId id = sim::g_next_unit++;
    sim::units().lock()->emplace(id, std::make_shared<sim::SimUnit>());
    return id;
}

HalStatus initialize(UnitId unit) {
    KIV_UNIT_OR_FAIL(u, unit);
    KIV_UNIT_INJECT("unit.initialize", u->device);
    std::lock_guard lk(u->mu);
    // Only start() looks at this flag. Clearing it in uninitialize() therefore blocks the next
    // start but does not halt a thread that is already running.
    u->initialized = true;
    return {};
}

HalStatus uninitialize(UnitId unit) {
    KIV_UNIT_OR_FAIL(u, unit);
    std::lock_guard lk(u->mu);
    u->initialized = false;
    return {};
}

HalStatus dispose(UnitId unit) {
    std::shared_ptr<sim::SimUnit> u;
    {
        auto g = sim::units().lock();
        auto it = g->find(unit);
        if (it == g->end()) return std::unexpected(kAudioComponentErr_InstanceInvalidated);
        // The unit leaves the map first, so other calls with this id fail from now on while the
        // thread is being halted. The local pointer keeps the unit alive until then.
        u = std::move(it->second);
        g->erase(it);
    }
    std::unique_ptr<sim::IoThread> io;
    {
        std::lock_guard lk(u->mu);
        io = std::move(u->io);
    }
    // Stopped after both locks are released, because the wait for the thread includes any callback
    // in progress, which may itself need them.
    if (io) io->stop();
    return {};
}

HalStatus set_enable_io(UnitId unit, UnitScope scope, std::uint32_t element, bool enabled) {
    KIV_UNIT_OR_FAIL(u, unit);
    KIV_UNIT_INJECT("unit.enable_io", u->device);
    std::lock_guard lk(u->mu);
    // Only two combinations exist: the input scope of the input element and the output scope of
    // the output element. Everything else is an invalid element.
    if (scope == UnitScope::Input && element == kInputElement) {
        u->input_enabled = enabled;
    } else if (scope == UnitScope::Output && element == kOutputElement) {
        u->output_enabled = enabled;
    } else {
        return std::unexpected(kAudioUnitErr_InvalidElement);
    }
    return {};
}

HalStatus set_current_device(UnitId unit, AudioObjectId device) {
    KIV_UNIT_OR_FAIL(u, unit);
    // The failure is matched against the device being requested, not the one currently set, so a
    // failure bound to a UID can make the switch to that device fail.
    KIV_UNIT_INJECT("unit.set_device", device);
    const auto d = sim::world().audio().input_delivery(device);
    if (!d.present) return std::unexpected(audio::kAudioHardwareBadDeviceError);
    std::lock_guard lk(u->mu);
    // A running thread keeps the device id it was created with, so a new device could not take
    // effect before a restart.
    if (u->io) return std::unexpected(kAudioUnitErr_CannotDoInCurrentContext);
    u->device = device;
    return {};
}

HalResult<StreamFormat> stream_format(UnitId unit, UnitScope scope, std::uint32_t element) {
    KIV_UNIT_OR_FAIL(u, unit);
    AudioObjectId device;
    std::optional<StreamFormat> client;
    {
        // The settings are copied under the unit's lock, which is released before the model is
        // asked, so the two locks are not held together here.
        std::lock_guard lk(u->mu);
        device = u->device;
        client = u->client_format;
    }
    KIV_UNIT_INJECT("unit.get_format", device);
    if (element != kInputElement) return std::unexpected(kAudioUnitErr_InvalidElement);
    const auto d = sim::world().audio().input_delivery(device);
    // On the input element, the input scope is the hardware side and the output scope is what the
    // client receives. With a device at 44100 Hz and a client format of 48000 Hz, the first
    // answers 44100 and the second 48000. Without a client format both give the hardware format.
    if (scope == UnitScope::Input) {
        if (!d.present) return std::unexpected(kAudioUnitErr_NoConnection);
        return sim::hardware_format(d);
    }
    if (scope == UnitScope::Output) {
        if (client) return *client;
        if (!d.present) return std::unexpected(kAudioUnitErr_NoConnection);
        return sim::hardware_format(d);
    }
    return std::unexpected(kAudioUnitErr_InvalidProperty);
}

HalStatus set_stream_format(UnitId unit, UnitScope scope, std::uint32_t element, const StreamFormat& format) {
    KIV_UNIT_OR_FAIL(u, unit);
    AudioObjectId device;
    {
        std::lock_guard lk(u->mu);
        device = u->device;
    }
    KIV_UNIT_INJECT("unit.set_format", device);
    // Only the client side of the input element can be set; the hardware format follows the
    // device.
    if (scope != UnitScope::Output || element != kInputElement) return std::unexpected(kAudioUnitErr_InvalidProperty);
    // The simulated unit converts neither rate nor sample type.
    if (!format.is_float || format.bits_per_channel != 32 || !format.is_interleaved || format.channels_per_frame == 0 ||
        format.channels_per_frame > 64 || !(format.sample_rate > 0.0))
        return std::unexpected(kAudioUnitErr_FormatNotSupported);
    std::lock_guard lk(u->mu);
    // Rate and channel count were passed to the running thread when it was created, so changing
    // them now would make stream_format() disagree with what is delivered.
    if (u->io) return std::unexpected(kAudioUnitErr_CannotDoInCurrentContext);
    u->client_format = format;
    return {};
}

HalStatus set_input_callback(UnitId unit, InputCallback callback, void* context) {
    KIV_UNIT_OR_FAIL(u, unit);
    KIV_UNIT_INJECT("unit.set_callback", u->device);
    std::lock_guard lk(u->mu);
    if (u->io) return std::unexpected(kAudioUnitErr_CannotDoInCurrentContext);
    // Callback and context change together under the lock, so start() never sees one without the
    // other. A null callback is accepted here and refused by start().
    u->callback = callback;
    u->context = context;
    return {};
}

HalStatus start(UnitId unit) {
    KIV_UNIT_OR_FAIL(u, unit);
    // Held for the whole function so that two simultaneous starts cannot create two threads for
    // one unit.
    std::lock_guard lk(u->mu);
    if (auto status = injected("unit.start", u->device)) return std::unexpected(*status);
    // Starting a running unit succeeds without doing anything, but the failure point above has
    // already been passed and may have used up a failure.
    if (u->io) return {};
    if (!u->initialized) return std::unexpected(kAudioUnitErr_Uninitialized);
    if (!u->input_enabled || u->callback == nullptr) return std::unexpected(kAudioUnitErr_NoConnection);
    const auto d = sim::world().audio().input_delivery(u->device);
    if (!d.present) return std::unexpected(audio::kAudioHardwareBadDeviceError);
    // The format is settled here for the whole run; a client rate that differs from the device's
    // changes the pace of the buffers, and no resampling takes place.
    const StreamFormat fmt = u->client_format.value_or(sim::hardware_format(d));
    // A plain pointer, because the unit owns the thread: a shared pointer inside the thread's
    // delivery function would form a cycle and the unit would never be freed.
    sim::SimUnit* raw = u.get();
    const UnitId id = unit;
    auto io = std::make_unique<sim::IoThread>(
        u->device, fmt.sample_rate, fmt.channels_per_frame,
        [raw, id](std::span<const float> samples, std::uint32_t frames) {
            // The samples are only lent: they belong to the IO thread's buffer and are there for
            // render() to copy during the callback on the next lines.
            raw->pending = samples.data();
            raw->pending_frames = frames;
            // A frame pattern may contain 0, and the check keeps such an empty buffer from causing
            // a division by zero.
            raw->pending_channels = static_cast<std::uint32_t>(frames ? samples.size() / frames : 0);
            raw->last_frames = frames;
            (void)raw->callback(raw->context, id, frames);
            // Once the callback has returned, render() finds no buffer and answers an error
            // instead of reading samples that are about to be overwritten.
            raw->pending = nullptr;
            raw->pending_frames = 0;
        },
        nullptr);
    if (auto started = io->start(); !started) return std::unexpected(audio::kAudioHardwareUnspecifiedError);
    // Stored only after the thread has really started, so a failed start leaves the unit stopped
    // and free to be configured or started again.
    u->io = std::move(io);
    return {};
}

HalStatus stop(UnitId unit) {
    KIV_UNIT_OR_FAIL(u, unit);
    std::unique_ptr<sim::IoThread> io;
    {
        std::lock_guard lk(u->mu);
        // Empties `io` under the lock, so the unit counts as stopped at once. Stopping a unit that
        // is not running succeeds.
        io = std::move(u->io);
    }
    // The unit halts even when the stop reports a failure.
    if (io) io->stop();
    KIV_UNIT_INJECT("unit.stop", u->device);
    return {};
}

// Meant to be called from within the input callback, on the unit's IO thread. That is why it reads
// the pending buffer without taking the unit's lock.
HalStatus render(UnitId unit, std::uint32_t bus, std::uint32_t frames, std::span<float> out) {
    KIV_UNIT_OR_FAIL(u, unit);
    if (auto status = injected("unit.render", u->device)) return std::unexpected(*status);
    if (bus != kInputElement) return std::unexpected(kAudioUnitErr_InvalidElement);
    if (u->pending == nullptr) return std::unexpected(kAudioUnitErr_CannotDoInCurrentContext);
    // The buffer must be fetched whole: asking for fewer frames than were announced fails just
    // like asking for more.
    if (frames != u->pending_frames) return std::unexpected(kAudioUnitErr_TooManyFramesToProcess);
    // Frames times channels, for example 480 frames of 2 channels make 960 floats. A larger `out`
    // is allowed and its remainder is left untouched.
    const std::size_t n = static_cast<std::size_t>(frames) * u->pending_channels;
    if (out.size() < n) return std::unexpected(kAudioUnitErr_TooManyFramesToProcess);
    std::copy_n(u->pending, n, out.begin());
    return {};
}

#undef KIV_UNIT_OR_FAIL
#undef KIV_UNIT_INJECT

}  // namespace kiv::platform::hal_input

// ---------------------------------------------------------------------------------------------------
// platform/audio_io.hpp

namespace kiv::platform::audio_io {

using sim::backend_error;
using sim::world;

std::string_view debug_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Reached only by a value outside the enumeration, since the switch covers each named format.
    return "F32";
}

namespace {

Status stream_failure(std::string_view point, audio::AudioObjectId device) {
    // Streams report errors as text, so the status number ends up inside the message instead of
    // being passed on as a code.
    if (auto status = world().audio().take_failure(point, device)) return fail(backend_error(*status));
    return {};
}

SampleFormat layer_format(sim::SimSampleFormat f) {
    switch (f) {
        case sim::SimSampleFormat::F32: return SampleFormat::F32;
        case sim::SimSampleFormat::I16: return SampleFormat::I16;
        case sim::SimSampleFormat::U16: return SampleFormat::U16;
        case sim::SimSampleFormat::I32: return SampleFormat::I32;
    }
    return SampleFormat::F32;
}

// The result points into the caller's vector, so the snapshot has to be kept in a variable for as
// long as the device is used.
const sim::SimAudioDevice* find_device(const std::vector<sim::SimAudioDevice>& all, audio::AudioObjectId id) {
    for (const auto& d : all)
        if (d.id == id) return &d;
    return nullptr;
}

constexpr const char* kDeviceGone = "The requested device is no longer available. For example, it has been unplugged.";

}  // namespace

Result<std::vector<Device>> devices() {
    KIV_TRY_VOID(stream_failure("stream.devices", audio::kAudioObjectUnknown));
    std::vector<Device> out;
    // Output-only devices are listed too; supports_input() is there to filter them out.
    for (const auto& d : world().audio().devices_snapshot()) out.push_back(Device{d.id});
    return out;
}

std::optional<Device> default_input_device() {
    // There is no error to return here, so an injected failure looks the same as having no default
    // input.
    if (world().audio().take_failure("stream.default_device", audio::kAudioObjectUnknown)) return std::nullopt;
    const auto id = world().audio().default_input_id();
    if (id == audio::kAudioObjectUnknown) return std::nullopt;
    return Device{id};
}

bool supports_input(const Device& device) {
    const auto all = world().audio().devices_snapshot();
    const auto* d = find_device(all, device.id);
    return d != nullptr && d->input_channels > 0;
}

Result<std::string> description_name(const Device& device) {
    KIV_TRY_VOID(stream_failure("stream.describe", device.id));
    const auto all = world().audio().devices_snapshot();
    const auto* d = find_device(all, device.id);
    // A Device holds just an id, so it can outlive the hardware it names. Each query looks the id
    // up again and reports a missing device as unplugged.
    if (d == nullptr) return fail(kDeviceGone);
    return d->name;
}

Result<std::string> identity(const Device& device) {
    KIV_TRY_VOID(stream_failure("stream.identity", device.id));
    const auto all = world().audio().devices_snapshot();
    const auto* d = find_device(all, device.id);
    if (d == nullptr) return fail(kDeviceGone);
    return d->uid;
}

Result<StreamConfig> default_input_config(const Device& device) {
    KIV_TRY_VOID(stream_failure("stream.config", device.id));
    const auto all = world().audio().devices_snapshot();
    const auto* d = find_device(all, device.id);
    if (d == nullptr) return fail(kDeviceGone);
    if (d->input_channels == 0) return fail("The requested stream type is not supported by the device.");
    StreamConfig c;
    // Rounded to the nearest whole rate, so 44099.6 becomes 44100. build_input_stream() rounds the
    // same way, which is what lets a configuration obtained here pass its comparison.
    c.sample_rate = static_cast<std::uint32_t>(std::lround(d->nominal_sample_rate));
    c.channels = static_cast<std::uint16_t>(d->input_channels);
    c.sample_format = layer_format(d->sample_format);
    return c;
}

InputStream::InputStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moved-from stream is left without state: its destructor then does nothing and play() answers
// an error.
InputStream::InputStream(InputStream&&) noexcept = default;
InputStream& InputStream::operator=(InputStream&& o) noexcept {
    if (this != &o) {
        // The old stream is halted before its state is replaced, so its callbacks do not go on
        // beside those of the new one.
        if (impl_) impl_->stop();
        impl_ = std::move(o.impl_);
    }
    return *this;
}
InputStream::~InputStream() {
    // Stopping explicitly matters because report_stream_error() may hold another reference for a
    // moment: delivery ends here even if the state itself is freed a little later.
    if (impl_) impl_->stop();
}

Status InputStream::play() {
    if (!impl_) return fail("stream is gone");
    KIV_TRY_VOID(stream_failure("stream.play", impl_->device.id));
    std::lock_guard lk(impl_->mu);
    // Playing twice is harmless: a stream that already has its thread keeps it, and the lock
    // prevents two calls from each creating one.
    if (impl_->io) return {};
    // A plain pointer, since the state owns the thread and a shared pointer would keep both alive
    // for ever.
    Impl* raw = impl_.get();
    const std::uint32_t channels = impl_->config.channels;
    auto io = std::make_unique<sim::IoThread>(
        impl_->device.id, static_cast<double>(impl_->config.sample_rate), channels,
        [raw](std::span<const float> samples, std::uint32_t) {
            // The type of the stored callback, not the configuration, selects the conversion;
            // build_input_stream() has already made sure that the two agree.
            std::visit(
                [&](auto& cb) {
                    using Fn = std::remove_cvref_t<decltype(cb)>;
                    if constexpr (std::is_same_v<Fn, std::move_only_function<void(std::span<const float>)>>) {
                        cb(samples);
                    } else if constexpr (std::is_same_v<Fn, std::move_only_function<void(std::span<const std::int16_t>)>>) {
                        // Scaling by 32767 and truncating toward zero turns 0.5 into 16383 and
                        // gives the sawtooth's k back exactly. Clamping first keeps the product
                        // within the 16-bit range.
                        raw->i16.resize(samples.size());
                        for (std::size_t i = 0; i < samples.size(); ++i)
                            raw->i16[i] = static_cast<std::int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
                        cb(std::span<const std::int16_t>(raw->i16));
                    } else {
                        // Takes the signed value and moves it up by 32768, so -1 becomes 1,
                        // silence becomes 32768 and 1 becomes 65535.
                        raw->u16.resize(samples.size());
                        for (std::size_t i = 0; i < samples.size(); ++i)
                            raw->u16[i] = static_cast<std::uint16_t>(
                                static_cast<std::int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f) + 32768);
                        cb(std::span<const std::uint16_t>(raw->u16));
                    }
                },
                raw->data);
        },
        [raw] { raw->report(kDeviceGone); });
    KIV_TRY_VOID(io->start());
    // Reached only when the thread has started. On failure the line above returns, and the stream
    // can be played again later.
    impl_->io = std::move(io);
    return {};
}

Result<InputStream> build_input_stream(const Device& device, const StreamConfig& config, DataCallback data,
                                       ErrorCallback error) {
    KIV_TRY_VOID(stream_failure("stream.build", device.id));
    const auto all = world().audio().devices_snapshot();
    const auto* d = find_device(all, device.id);
    if (d == nullptr) return fail(kDeviceGone);
    // The configuration must equal what the device offers at this moment. One fetched earlier is
    // refused if the device's rate, channels or format have changed since.
    const bool offered = d->input_channels > 0 && config.channels == d->input_channels &&
                         config.sample_rate == static_cast<std::uint32_t>(std::lround(d->nominal_sample_rate)) &&
                         config.sample_format == layer_format(d->sample_format);
    // Maps the format to the position of the matching callback type. Comparing it with the
    // callback actually passed in keeps, for example, a 16-bit configuration from being paired
    // with a float callback; formats other than these three get index 3.
    const std::size_t wanted_index = config.sample_format == SampleFormat::F32   ? 0
                                     : config.sample_format == SampleFormat::I16 ? 1
                                     : config.sample_format == SampleFormat::U16 ? 2
                                                                                 : 3;
    if (!offered || wanted_index != data.index())
        return fail("The requested stream configuration is not supported by this device.");
    auto impl = std::make_shared<InputStream::Impl>();
    impl->device = device;
    impl->config = config;
    impl->data = std::move(data);
    impl->error = std::move(error);
    {
        auto g = sim::streams().lock();
        // Clearing out expired entries on each build keeps the registry from growing as streams
        // come and go.
        std::erase_if(*g, [](const auto& w) { return w.expired(); });
        g->push_back(impl);
    }
    // The stream is registered but silent: no thread exists until play() is called.
    return InputStream(std::move(impl));
}

}  // namespace kiv::platform::audio_io
