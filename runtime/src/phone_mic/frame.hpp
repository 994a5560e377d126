// One 200 ms frame of phone or watch audio, the sink a dictation session hands its frames to, and the
// decoding of a received frame payload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiv::phone_mic {

inline constexpr std::size_t kFrameSamples = 3200;  // 200 ms at 16 kHz mono
inline constexpr std::size_t kFrameBytes = kFrameSamples * 2;

struct PhoneFrame {
    std::vector<float> samples;                        // 3200 samples, s16 / 32768
    std::vector<std::uint8_t> pcm16;                   // 6400 bytes of PCM16 little-endian
    std::optional<std::vector<std::uint8_t>> encoded;  // the Opus payload as received, when it decoded to exactly one frame
};

// The session's frame sink: called with the phone-microphone registry lock held, once per frame in
// arrival order; it must return at once and never call back into the phone-microphone state.
using FrameSink = std::move_only_function<void(PhoneFrame)>;

enum class Codec { Opus, Pcm16 };

struct OpusDecoderHandle;  // owns an Opus decoder for 16 kHz mono

// Decoder state of one connection or upload: empty, or a capture id with its Opus decoder.
struct DecoderSlot {
    std::string capture_id;
    std::shared_ptr<OpusDecoderHandle> decoder;  // null when empty
    void reset() {
        capture_id.clear();
        decoder.reset();
    }
};

// Turns one received payload into exactly 200 ms of audio; never fails (what cannot be decoded becomes
// silence, and the first such frame of `undecodable` is logged).
PhoneFrame decode_frame(Codec codec, std::span<const std::uint8_t> payload, const std::string& capture_id,
                        DecoderSlot& slot, std::uint64_t& undecodable);

// A frame from 6400 bytes of PCM16 (shorter input is padded with zeros).
PhoneFrame frame_from_pcm16(std::span<const std::uint8_t> pcm);

}  // namespace kiv::phone_mic
