// Simulated audio input at run time: the IO thread each running HAL input unit or input stream gets,
// which reads its device's source in real time (scaled by the model's speed factor) and delivers one
// buffer per period with the frame counts of the device's pattern. Implements platform/hal_input.hpp
// and platform/audio_io.hpp over the audio model of the world.
//
// A device that is unplugged, not alive or "dead" delivers nothing; a stream whose device is unplugged
// reports one error through its error callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/audio.hpp"
#include "platform/sim/audio.hpp"

namespace kiv::platform::sim {

// Produces a source's audio frame after frame (see AudioSource for what each kind produces).
class SourceGenerator {
public:
    void reset(const AudioSource& source, double sample_rate);
    // Writes `out.size() / channels` frames of `channels` interleaved floats.
    void fill(std::span<float> out, std::uint32_t channels);

private:
    AudioSource source_;
    double sample_rate_ = 48000.0;
    double phase_ = 0.0;
    std::uint64_t frame_ = 0;
};

// Number of IO threads running now (running units and playing streams).
std::size_t running_inputs();

// Calls the error callback of every stream of `device` with `message`; answers how many there were.
std::size_t report_stream_error(audio::AudioObjectId device, std::string_view message);

}  // namespace kiv::platform::sim
