/*
 * Generates test audio whose content follows from the frame index alone for PCM, and from the
 * index and the encoder's running state for Opus. Both kinds place sample i of a frame at index *
 * 3200 + i, so consecutive frames join without a jump.
 */
#include "fakes/test_audio.hpp"

#include <cmath>
#include <stdexcept>

#include <opus/opus.h>

namespace kiv::test {

std::vector<std::uint8_t> pcm_test_frame(std::uint32_t index) {
    std::vector<std::uint8_t> out(6400);
    for (std::uint32_t i = 0; i < 3200; ++i) {
        // Frame 0 starts at -8192 and frame 1 at -4992; frame 5 starts at 7808 and wraps to -8192
        // after 384 samples. The pattern repeats after 128 frames.
        auto v = static_cast<std::int16_t>(((index * 3200 + i) % 16384) - 8192);
        auto u = static_cast<std::uint16_t>(v);
        out[2 * i] = static_cast<std::uint8_t>(u & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return out;
}

struct ToneOpusEncoder::Encoder {
    OpusEncoder* enc = nullptr;
    ~Encoder() {
        if (enc) opus_encoder_destroy(enc);
    }
};

ToneOpusEncoder::ToneOpusEncoder() : enc_(std::make_unique<Encoder>()) {
    int err = 0;
    enc_->enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
    if (!enc_->enc) throw std::runtime_error("opus encoder");
}

ToneOpusEncoder::~ToneOpusEncoder() = default;

std::vector<std::uint8_t> ToneOpusEncoder::frame(std::uint32_t index) {
    // The encoder carries state from packet to packet, so two calls must not interleave.
    std::lock_guard lk(mu_);
    std::vector<std::uint8_t> out;
    for (int p = 0; p < 10; ++p) {
        opus_int16 pcm[320];
        for (int i = 0; i < 320; ++i) {
            double t = (index * 3200.0 + p * 320 + i) / 16000.0;
            pcm[i] = static_cast<opus_int16>(8000 * std::sin(2 * M_PI * 440 * t));
        }
        unsigned char packet[1500];
        int n = opus_encode(enc_->enc, pcm, 320, packet, sizeof packet);
        if (n <= 0) continue;
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n & 0xff));
        out.insert(out.end(), packet, packet + n);
    }
    return out;
}

}  // namespace kiv::test
