// Audio hardware: the device list, default input and output devices, device properties, the output
// mute switch and volume, and property listeners, in the shape of the CoreAudio hardware abstraction
// layer. Results carry the HAL's own status codes (four-character codes as signed 32-bit numbers).
// Used by the device list, the prepared input and its device watch, and the system output mute.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform::audio {

using AudioObjectId = std::uint32_t;
using OSStatus = std::int32_t;

inline constexpr AudioObjectId kAudioObjectUnknown = 0;
inline constexpr AudioObjectId kAudioObjectSystemObject = 1;

// 'abcd' as the HAL writes its codes: the first character in the most significant byte.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// HAL status codes.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourcc("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourcc("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourcc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourcc("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourcc("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourcc("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourcc("!dev"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(fourcc("unop"));

// Property selectors (the HAL's four-character codes).
enum class Selector : std::uint32_t {
    Devices = fourcc("dev#"),
    DefaultInputDevice = fourcc("dIn "),
    DefaultOutputDevice = fourcc("dOut"),
    TranslateUidToDevice = fourcc("uidd"),
    DeviceUid = fourcc("uid "),
    Name = fourcc("lnam"),
    DeviceIsAlive = fourcc("livn"),
    NominalSampleRate = fourcc("nsrt"),
    StreamConfiguration = fourcc("slay"),
    Mute = fourcc("mute"),
    VirtualMainVolume = fourcc("vmvc"),
};

enum class Scope : std::uint32_t {
    Global = fourcc("glob"),
    Input = fourcc("inpt"),
    Output = fourcc("outp"),
};

inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

struct PropertyAddress {
    Selector selector;
    Scope scope = Scope::Global;
    std::uint32_t element = kAudioObjectPropertyElementMain;
    friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

template <typename T>
using HalResult = std::expected<T, OSStatus>;
using HalStatus = std::expected<void, OSStatus>;

// System object. A missing default device reads as kAudioObjectUnknown with success.
HalResult<AudioObjectId> default_input_device();
HalResult<AudioObjectId> default_output_device();
HalResult<std::vector<AudioObjectId>> devices();
// 'uidd': kAudioObjectUnknown (with success) when no device has that UID.
HalResult<AudioObjectId> device_for_uid(std::string_view uid);

// Device objects; an unknown id fails with kAudioHardwareBadObjectError.
HalResult<std::string> device_uid(AudioObjectId device);
HalResult<std::string> device_name(AudioObjectId device);
HalResult<bool> device_is_alive(AudioObjectId device);
HalResult<double> nominal_sample_rate(AudioObjectId device);
// Channel count of each buffer of the device's stream configuration in `scope` (Input or Output);
// empty when the device has no stream in that scope.
HalResult<std::vector<std::uint32_t>> stream_configuration(AudioObjectId device, Scope scope);

// Whether the object has the property, and whether it can be written.
bool has_property(AudioObjectId object, const PropertyAddress& address);
HalResult<bool> is_property_settable(AudioObjectId object, const PropertyAddress& address);

// Output scope, main element: the mute switch and the virtual main volume (0.0 to 1.0).
HalResult<bool> output_mute(AudioObjectId device);
HalStatus set_output_mute(AudioObjectId device, bool muted);
HalResult<float> output_volume(AudioObjectId device);
HalStatus set_output_volume(AudioObjectId device, float volume);

// Property listeners. A listener runs on a notification thread of the audio system, never with a
// platform lock held; once remove_property_listener has returned it is not running and will not run
// again (unless the removal is made from inside that very listener).
using PropertyListener = std::function<void(AudioObjectId object, const PropertyAddress& address)>;
using ListenerId = std::uint64_t;
HalResult<ListenerId> add_property_listener(AudioObjectId object, const PropertyAddress& address,
                                            PropertyListener listener);
HalStatus remove_property_listener(ListenerId id);

}  // namespace kiv::platform::audio
