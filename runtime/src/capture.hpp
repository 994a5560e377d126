// The capture sample path: what every capture callback of a session holds (the capture context), the
// per-buffer bookkeeping (callback count, level meter, voice activity, archive, recognition bridge), the
// sample conversions of the stream callbacks, the sinks of the prepared input and of a phone capture,
// the running capture of a session (`CaptureStream`) and its release, the "capture-stopped" event line,
// and the input device lists with the selection strings a session start accepts.
//
// Callbacks never wait and never allocate for the meter: the level buffer is only try-locked, the taps
// only try to enqueue (their own copies are their only allocations), and the 16-bit conversion buffer
// grows only when a buffer is longer than any before. After a capture is released (or dropped) no
// callback reaches its consumers any more: the release closes the context's delivery fence, which
// waits for a callback still inside the consumers to leave.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "input_pool.hpp"
#include "level_meter.hpp"
#include "phone_mic/capture.hpp"
#include "phone_mic/frame.hpp"
#include "platform/audio_io.hpp"
#include "prepared_input.hpp"
#include "support/error.hpp"
#include "support/mutex.hpp"

namespace kiv::capture {

using SharedLevel = std::shared_ptr<Mutex<level_meter::LevelBuffer>>;

// A consumer of float buffers that never waits (the archive tap, the recognition bridge): an object kept
// alive by the context and the function that hands it one buffer. `to(ptr)` calls `ptr->push(samples)`.
class SampleTap {
public:
    using PushFn = void (*)(void* target, std::span<const float> samples);
    SampleTap() = default;
    SampleTap(std::shared_ptr<void> target, PushFn push) : target_(std::move(target)), push_(push) {}
    template <class T>
    static SampleTap to(std::shared_ptr<T> target) {
        return SampleTap(std::move(target),
                         [](void* t, std::span<const float> s) { static_cast<T*>(t)->push(s); });
    }
    explicit operator bool() const { return push_ != nullptr && target_ != nullptr; }
    void operator()(std::span<const float> samples) const { push_(target_.get(), samples); }

private:
    std::shared_ptr<void> target_;
    PushFn push_ = nullptr;
};

// The recognition bridge's intake of phone frames: the frame's PCM16 bytes and its Opus payload as the
// phone sent it. `to<Chunk>(ptr)` calls `ptr->push(Chunk{std::move(pcm), std::move(encoded)})`.
class FrameTap {
public:
    using Bytes = std::vector<std::uint8_t>;
    using PushFn = void (*)(void* target, Bytes&& pcm, std::optional<Bytes>&& encoded);
    FrameTap() = default;
    FrameTap(std::shared_ptr<void> target, PushFn push) : target_(std::move(target)), push_(push) {}
    template <class Chunk, class T>
    static FrameTap to(std::shared_ptr<T> target) {
        return FrameTap(std::move(target), [](void* t, Bytes&& pcm, std::optional<Bytes>&& encoded) {
            static_cast<T*>(t)->push(Chunk{std::move(pcm), std::move(encoded)});
        });
    }
    explicit operator bool() const { return push_ != nullptr && target_ != nullptr; }
    void operator()(Bytes&& pcm, std::optional<Bytes>&& encoded) const {
        push_(target_.get(), std::move(pcm), std::move(encoded));
    }

private:
    std::shared_ptr<void> target_;
    PushFn push_ = nullptr;
};

// Lets callbacks into the consumers until it is closed; `close` waits for callbacks still inside.
// `enter` and `leave` never wait.
class DeliveryFence {
public:
    bool enter() noexcept;
    void leave() noexcept;
    // After it returns, no callback is inside and none will enter again. Idempotent.
    void close() noexcept;
    bool closed() const noexcept;

private:
    static constexpr std::uint32_t kClosed = 0x8000'0000u;
    std::atomic<std::uint32_t> state_{0};
};

// What every callback of one session holds: shared handles cloned from the session record.
struct CaptureContext {
    SharedLevel level;
    std::shared_ptr<std::atomic<bool>> audio_activity;
    std::optional<SampleTap> archive;  // absent when the session has no archive
    SampleTap bridge;                  // local float audio for recognition
    FrameTap bridge_frames;            // phone frames for recognition
    std::shared_ptr<std::atomic<std::uint64_t>> callback_count;
    std::shared_ptr<DeliveryFence> fence = std::make_shared<DeliveryFence>();
};

// Root-mean-square above this sets the activity flag.
inline constexpr float kActivityThreshold = 0.015f;

// The bookkeeping of one buffer: count, level meter (try-lock), activity, archive. Never waits.
void record_input_samples(const CaptureContext& ctx, std::span<const float> samples) noexcept;
// `record_input_samples`, then the recognition bridge (non-empty buffers only).
void append_input_samples(const CaptureContext& ctx, std::span<const float> samples) noexcept;

// Sample conversions of the stream callbacks.
inline float i16_to_f32(std::int16_t x) { return static_cast<float>(x) / 32767.0f; }
inline float u16_to_f32(std::uint16_t x) { return (static_cast<float>(x) / 65535.0f) * 2.0f - 1.0f; }

// The data callback of a direct stream for `format` (32-bit float, 16-bit signed or unsigned), calling
// `append_input_samples` behind the context's fence. Any other format: the error
// "Unsupported audio sample format: {:?}" (the format's debug name).
Result<platform::audio_io::DataCallback> make_data_callback(platform::audio_io::SampleFormat format,
                                                            CaptureContext ctx);
// The error callback of a direct stream: logs "audio stream error: {}".
platform::audio_io::ErrorCallback make_error_callback();
// The sink the prepared input calls.
prepared_input::SampleSink make_prepared_sink(CaptureContext ctx);
// The sink a phone capture calls per frame.
phone_mic::FrameSink make_phone_sink(CaptureContext ctx);

// A session's running capture.
class CaptureStream {
public:
    enum class Kind { Prepared, Stream, Phone };

    static CaptureStream prepared(InputLease lease, const CaptureContext& ctx);
    static CaptureStream stream(platform::audio_io::InputStream stream, const CaptureContext& ctx);
    static CaptureStream phone(phone_mic::PhoneCapture capture, const CaptureContext& ctx);

    CaptureStream(CaptureStream&&) noexcept = default;
    CaptureStream& operator=(CaptureStream&&) noexcept;
    // Dropping an unreleased capture closes its fence and drops the source (a lease then releases itself
    // on a thread of its own; a stream stops; a phone capture is cancelled).
    ~CaptureStream();

    Kind kind() const;
    // The phone capture, for the stop handshake (nullptr for the other kinds).
    phone_mic::PhoneCapture* phone_capture();

    // Ends the capture: closes the fence, then releases the lease, or drops the stream and refills
    // `pool`, or cancels the phone capture. Blocking: run it on the blocking-task pool.
    void release(const InputPool& pool) &&;

private:
    using Source = std::variant<std::monostate, std::unique_ptr<InputLease>,
                                std::unique_ptr<platform::audio_io::InputStream>,
                                std::unique_ptr<phone_mic::PhoneCapture>>;
    CaptureStream(Source source, std::shared_ptr<DeliveryFence> fence)
        : source_(std::move(source)), fence_(std::move(fence)) {}
    void drop() noexcept;

    Source source_;
    std::shared_ptr<DeliveryFence> fence_;
};

// Why starting a direct stream failed; `text` is the whole reply body of the session start (status 500).
struct StreamStartFailure {
    enum class Kind { UnsupportedFormat, Build, Play };
    Kind kind;
    std::string text;  // "Unsupported audio sample format: I32" / "Failed to build audio stream: ..." /
                       // "Failed to start audio capture: ..."
};
// Builds and starts an input stream over `ctx` in the device's configuration. Blocking.
std::expected<CaptureStream, StreamStartFailure> start_stream_capture(const platform::audio_io::Device& device,
                                                                      const platform::audio_io::StreamConfig& config,
                                                                      const CaptureContext& ctx);
// Installs the prepared sink over `ctx` and starts the leased input; on failure the lease is dropped
// and the error is "start input unit: ..." (answer it as "Failed to start audio capture: {:#}").
// Blocking.
Result<CaptureStream> start_prepared_capture(InputLease lease, const CaptureContext& ctx);

// {"event":"capture-stopped","sid":<session id>}.
void emit_capture_stopped(std::string_view session_id);

// ---------------------------------------------------------------------------------------------------
// Devices

struct AudioDevice {
    std::string id;
    std::string name;
    bool is_default = false;
    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// The audio I/O layer's input devices as "input-N" ids (N counts input-capable devices from 0, also
// those left out for an unreadable or empty name). Never fails (empty when enumeration fails). Blocking.
std::vector<AudioDevice> list_stream_input_devices();

inline constexpr const char* kNoInputDevice =
    "No input device available. Check macOS System Settings → Privacy & Security → Microphone.";
// Resolves a "wasapi:<uid>", "input-<N>" or any other selection to a device of the audio I/O layer
// (the default input device when nothing matches); fails with `kNoInputDevice`. Blocking.
Result<platform::audio_io::Device> find_input_device(std::string_view selection);

// The JSON array of the device list, members id, name, isDefault in that order.
std::string devices_json(const std::vector<AudioDevice>& devices);
// The device list the control API answers: the prepared input's list of the hardware, else the audio
// I/O layer's list (logging why the first failed), else nothing. Never fails. Runs its reads on the
// blocking-task pool.
boost::asio::awaitable<std::vector<AudioDevice>> input_devices();

}  // namespace kiv::capture
