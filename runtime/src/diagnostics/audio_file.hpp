// Decoding of recorded audio files for the recognition diagnostics: Ogg Opus (as the recording archive
// writes it), WAV and headerless 16-bit PCM, chosen by the file name's extension, into interleaved
// 32-bit float samples at the file's own rate and channel count. No resampling, no mixing.
//
// Used by the decode probe and the replay routes, on the blocking-task pool (it reads the whole file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "support/error.hpp"
#include "support/wav.hpp"

namespace kiv::diagnostics {

// Interleaved samples at the file's rate and channel count; `bits` and `is_float` are set for WAV
// files only.
using DecodedAudio = wav::WavAudio;

// "ogg"/"opus", "wav", "pcm"/"raw" in any letter case; any other extension fails with
// "Unsupported audio format '.<ext>'. Use .ogg, .wav, or .pcm". Errors carry context, outermost first.
Result<DecodedAudio> read_audio_file(const std::filesystem::path& path);

// The decoders over bytes already read, one per format (the file-level contexts are added by
// `read_audio_file`).
namespace internal {

// Packets of the first logical stream only; pages verified by their checksums. Always 48000 Hz; mono
// for a header channel count of 0 or 1, else stereo; pre-skip removed from the start.
Result<DecodedAudio> decode_ogg_opus(std::span<const std::uint8_t> bytes);

// RIFF WAVE as `wav::decode` reads it (8-bit unsigned, 16/24/32-bit signed or 32-bit float samples; a
// partly present last sample reads as 0.0). Errors are about the header.
Result<DecodedAudio> decode_wav(std::span<const std::uint8_t> bytes);

// 16-bit signed little-endian mono at 16000 Hz; an odd last byte is ignored.
DecodedAudio decode_raw_pcm(std::span<const std::uint8_t> bytes);

}  // namespace internal

}  // namespace kiv::diagnostics
