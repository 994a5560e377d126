/*
 * Turns a received payload into a frame of fixed length, whatever its size or state. Both codecs
 * end in frame_from_pcm16: raw PCM goes there directly, while Opus is first decoded packet by
 * packet with the decoder kept in the caller's slot. Failures on the Opus path end in a silent
 * frame and raise the caller's counter.
 */
#include "phone_mic/frame.hpp"

#include <algorithm>

#include <opus/opus.h>

#include "phone_mic/protocol.hpp"
#include "support/log.hpp"

namespace kiv::phone_mic {

struct OpusDecoderHandle {
    OpusDecoder* dec = nullptr;
    ~OpusDecoderHandle() {
        if (dec) opus_decoder_destroy(dec);
    }
};

// Input past 6400 bytes is cut off and an empty span gives pure silence.
PhoneFrame frame_from_pcm16(std::span<const std::uint8_t> pcm) {
    PhoneFrame f;
    f.pcm16.assign(kFrameBytes, 0);
    std::copy_n(pcm.begin(), std::min(pcm.size(), kFrameBytes), f.pcm16.begin());
    f.samples.resize(kFrameSamples);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        // Joins low byte and high byte, then reinterprets as signed: 0x00 0x80 becomes 0x8000,
        // which is -32768 and so -1.0.
        auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(f.pcm16[2 * i] | (f.pcm16[2 * i + 1] << 8)));
        f.samples[i] = static_cast<float>(v) / 32768.0f;
    }
    return f;
}

namespace {

// Counts each failure but logs just the first, when the counter is still 0.
PhoneFrame silence(const std::string& capture_id, std::size_t payload_len, std::uint64_t& undecodable) {
    if (undecodable++ == 0)
        log_area("phone-mic", "capture {}: undecodable Opus frame ({} bytes), using silence", capture_id, payload_len);
    return frame_from_pcm16({});
}

}  // namespace

PhoneFrame decode_frame(Codec codec, std::span<const std::uint8_t> payload, const std::string& capture_id,
                        DecoderSlot& slot, std::uint64_t& undecodable) {
    if (codec == Codec::Pcm16) return frame_from_pcm16(payload);

    // Opus decoding depends on earlier packets, so the decoder is kept between frames of one
    // capture and replaced when the capture id changes.
    if (!slot.decoder || slot.capture_id != capture_id) {
        slot.reset();
        int err = 0;
        OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
        // The slot is still empty here, so the next frame tries again to create a decoder.
        if (!dec || err != OPUS_OK) return silence(capture_id, payload.size(), undecodable);
        slot.decoder = std::make_shared<OpusDecoderHandle>();
        slot.decoder->dec = dec;
        slot.capture_id = capture_id;
    }
    auto packets = protocol::split_opus_packets(payload);
    if (!packets || packets->empty()) return silence(capture_id, payload.size(), undecodable);

    std::vector<opus_int16> pcm;
    pcm.reserve(kFrameSamples + 1920);
    // 1920 samples are 120 ms at 16 kHz, the longest an Opus packet can last.
    opus_int16 scratch[1920];
    for (const auto& p : *packets) {
        int n = opus_decode(slot.decoder->dec, p.data(), static_cast<opus_int32>(p.size()), scratch, 1920, 0);
        // One bad packet silences the whole frame, including the packets already decoded.
        if (n < 0) return silence(capture_id, payload.size(), undecodable);
        pcm.insert(pcm.end(), scratch, scratch + n);
    }
    // Must be read before the resize hides the difference. Ten 20 ms packets give 10 * 320 = 3200
    // and count as exact; nine give 2880, get 320 zeros appended and lose the encoded copy.
    bool exact = pcm.size() == kFrameSamples;
    pcm.resize(kFrameSamples, 0);
    std::vector<std::uint8_t> bytes(kFrameBytes);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        auto u = static_cast<std::uint16_t>(pcm[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(u & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    PhoneFrame f = frame_from_pcm16(bytes);
    if (exact) f.encoded.emplace(payload.begin(), payload.end());
    return f;
}

}  // namespace kiv::phone_mic
