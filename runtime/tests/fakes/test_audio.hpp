// Audio the test phone and watch send: 200 ms frames of 16 kHz mono, as 16-bit PCM whose samples encode
// the frame index (so order and gaps show), or as ten length-prefixed 20 ms Opus packets of a tone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kiv::test {

// 6400 bytes: a sawtooth whose samples encode `index`.
std::vector<std::uint8_t> pcm_test_frame(std::uint32_t index);

// Encodes consecutive frames of a 440 Hz tone with one encoder (thread-safe).
class ToneOpusEncoder {
public:
    ToneOpusEncoder();
    ~ToneOpusEncoder();
    ToneOpusEncoder(const ToneOpusEncoder&) = delete;
    ToneOpusEncoder& operator=(const ToneOpusEncoder&) = delete;

    // Frame `index`: ten 20 ms packets, each with its 2-byte big-endian length.
    std::vector<std::uint8_t> frame(std::uint32_t index);

    struct Encoder;

private:
    std::mutex mu_;
    std::unique_ptr<Encoder> enc_;
};

}  // namespace kiv::test
