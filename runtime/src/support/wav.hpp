// Reading RIFF WAVE audio: the samples of the first data chunk as interleaved floats, with the format
// the fmt chunk gives. Used by the recognition diagnostics' file decoder (whose result for every format
// is a WavAudio) and by the simulated desktop's WAV microphone, which each add their own limits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/error.hpp"

namespace kiv::wav {

struct WavAudio {
    std::vector<float> samples;  // interleaved by channel
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;  // per sample, as the file stores them
    bool is_float = false;
};

// 8-bit unsigned, 16/24/32-bit signed or 32-bit float samples, plain or extensible fmt chunk. Integer
// samples are scaled by 2^-(bits-1) (8-bit ones centred on 128); float samples are taken as they are.
// The sample list has the length the data chunk's size gives, cut to what the file holds (a partly
// present last sample reads as 0.0). Errors are about the header.
Result<WavAudio> decode(std::span<const std::uint8_t> bytes);

}  // namespace kiv::wav
