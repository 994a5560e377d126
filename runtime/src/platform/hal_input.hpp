// The HAL output audio unit used for input, in the shape of AudioToolbox's AudioUnit interface: an
// instance of the component 'auou'/'ahal'/'appl' bound to one device, its stream formats, the input
// callback the audio system calls once per hardware buffer on its real-time thread, and the render call
// that fetches that buffer. Results carry the audio system's own status codes.
// Used by the prepared input.
#pragma once

#include <cstdint>
#include <span>

#include "platform/audio.hpp"

namespace kiv::platform::hal_input {

using audio::AudioObjectId;
using audio::HalResult;
using audio::HalStatus;
using audio::OSStatus;

// Audio unit status codes.
inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
inline constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudioComponentErr_InstanceInvalidated = -66749;
inline constexpr OSStatus kAudioUnitErr_NoComponent = -66748;  // no matching component was found

// An audio unit instance.
using UnitId = std::uint64_t;

enum class UnitScope : std::uint32_t { Global = 0, Input = 1, Output = 2 };

// Bus numbers of the HAL output unit: element 1 is the input side, element 0 the output side.
inline constexpr std::uint32_t kInputElement = 1;
inline constexpr std::uint32_t kOutputElement = 0;

// Linear PCM stream description (the fields this program reads or sets).
struct StreamFormat {
    double sample_rate = 0.0;
    std::uint32_t channels_per_frame = 0;
    std::uint32_t bits_per_channel = 32;
    bool is_float = true;
    bool is_packed = true;
    bool is_interleaved = true;
    friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// The input callback: called on the unit's real-time thread with the number of frames waiting; the
// callee fetches them with `render`. A non-zero answer is reported back to the audio system.
using InputCallback = OSStatus (*)(void* context, UnitId unit, std::uint32_t frames);

// Finds the HAL output component and creates an instance of it.
HalResult<UnitId> new_hal_output_unit();
HalStatus initialize(UnitId unit);
HalStatus uninitialize(UnitId unit);
// Stops the unit if it runs, then destroys the instance.
HalStatus dispose(UnitId unit);

// kAudioOutputUnitProperty_EnableIO on (scope, element).
HalStatus set_enable_io(UnitId unit, UnitScope scope, std::uint32_t element, bool enabled);
// kAudioOutputUnitProperty_CurrentDevice.
HalStatus set_current_device(UnitId unit, AudioObjectId device);
// kAudioUnitProperty_StreamFormat: (Input, 1) is the hardware side of the input bus, (Output, 1) the
// client side the render call delivers.
HalResult<StreamFormat> stream_format(UnitId unit, UnitScope scope, std::uint32_t element);
HalStatus set_stream_format(UnitId unit, UnitScope scope, std::uint32_t element, const StreamFormat& format);
// kAudioOutputUnitProperty_SetInputCallback. `context` must stay valid until the unit is stopped.
HalStatus set_input_callback(UnitId unit, InputCallback callback, void* context);

// AudioOutputUnitStart / Stop. Once stop has returned, the input callback is not running and will not
// run again until the next start.
HalStatus start(UnitId unit);
HalStatus stop(UnitId unit);

// AudioUnitRender of the input bus from inside the input callback: copies `frames` frames of the
// client format, interleaved, into `out` (which must hold frames × channels floats).
HalStatus render(UnitId unit, std::uint32_t bus, std::uint32_t frames, std::span<float> out);

}  // namespace kiv::platform::hal_input
