// The portable audio I/O layer: device enumeration with an input-support test, device descriptions and
// identities (the CoreAudio UID), each device's default input configuration, and input streams that
// deliver interleaved samples in 32-bit float, 16-bit signed or 16-bit unsigned form on a real-time
// thread. Used by the sessions that do not capture through the prepared input, and by the fallback
// device list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/audio.hpp"
#include "support/error.hpp"

namespace kiv::platform::audio_io {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The format's debug name: "I16", "F32", "U16", ...
std::string_view debug_name(SampleFormat format);

struct Device {
    audio::AudioObjectId id = audio::kAudioObjectUnknown;
    friend bool operator==(const Device&, const Device&) = default;
};

struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::F32;
};

// Every device of the host, in the host's order (also those without input).
Result<std::vector<Device>> devices();
std::optional<Device> default_input_device();
bool supports_input(const Device& device);
// The device's description name, as reported (not trimmed).
Result<std::string> description_name(const Device& device);
// The device's CoreAudio UID.
Result<std::string> identity(const Device& device);
Result<StreamConfig> default_input_config(const Device& device);

// One callback per buffer, on the stream's real-time thread; the span is valid during the call only.
using DataCallback = std::variant<std::move_only_function<void(std::span<const float>)>,
                                  std::move_only_function<void(std::span<const std::int16_t>)>,
                                  std::move_only_function<void(std::span<const std::uint16_t>)>>;
// Stream errors (the device went away, ...); the stream object stays valid.
using ErrorCallback = std::move_only_function<void(std::string_view)>;

// A built input stream. Dropping it stops the stream: when the destructor has returned, no callback is
// running and none will run again.
class InputStream {
public:
    struct Impl;
    explicit InputStream(std::shared_ptr<Impl> impl);
    InputStream(InputStream&&) noexcept;
    InputStream& operator=(InputStream&&) noexcept;
    ~InputStream();

    Status play();

private:
    std::shared_ptr<Impl> impl_;
};

// Builds a stream in `config` (which must be one the device offers, with a callback of its sample
// format). The stream does not run before `play`.
Result<InputStream> build_input_stream(const Device& device, const StreamConfig& config, DataCallback data,
                                       ErrorCallback error);

}  // namespace kiv::platform::audio_io
