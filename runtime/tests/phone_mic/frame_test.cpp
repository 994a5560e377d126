/*
 * Checks that a payload from the phone, raw PCM or Opus, turns into one frame of fixed size: 3200
 * samples, held both as floats and as 6400 bytes of 16-bit PCM. The caller owns the decoder slot
 * and the counter of bad payloads and passes both to every call, so decoder state and count carry
 * over from one frame to the next.
 */
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>

#include "phone_mic/frame.hpp"

namespace kiv::phone_mic {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a payload of Opus packets, each preceded by its length as two bytes, high byte first. A
// packet holds 320 samples, 20 ms at 16 kHz, so ten packets fill a frame of 3200.
Bytes opus_payload(int packets) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
    Bytes out;
    for (int p = 0; p < packets; ++p) {
        opus_int16 pcm[320];
        // The phase counts samples across packets, which keeps the sine continuous at packet
        // borders.
        for (int i = 0; i < 320; ++i) pcm[i] = static_cast<opus_int16>(4000 * std::sin((p * 320 + i) * 0.1));
        unsigned char buf[1500];
        int n = opus_encode(enc, pcm, 320, buf, sizeof buf);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n & 0xff));
        out.insert(out.end(), buf, buf + n);
    }
    opus_encoder_destroy(enc);
    return out;
}

TEST(PhoneFrameDecoding, PcmIsCutOrPaddedToOneFrame) {
    DecoderSlot slot;
    std::uint64_t bad = 0;
    // Samples are little-endian: 00 80 is -32768 and becomes -1.0, while FF 7F is 32767, just
    // below 1.0.
    Bytes exact(6400, 0);
    exact[0] = 0x00;
    exact[1] = 0x80;
    exact[2] = 0xFF;
    exact[3] = 0x7F;
    auto f = decode_frame(Codec::Pcm16, exact, "c", slot, bad);
    EXPECT_EQ(f.pcm16, exact);
    EXPECT_EQ(f.samples[0], -1.0f);
    EXPECT_EQ(f.samples[1], 32767.0f / 32768.0f);
    EXPECT_FALSE(f.encoded);

    // The lone 101st byte becomes the low byte of sample 50 and padding supplies the high byte,
    // giving 0x0001, or 1/32768.
    Bytes odd(101, 0x01);
    auto g = decode_frame(Codec::Pcm16, odd, "c", slot, bad);
    EXPECT_EQ(g.samples.size(), 3200u);
    EXPECT_EQ(g.pcm16[100], 0x01);
    EXPECT_EQ(g.pcm16[101], 0x00);
    EXPECT_EQ(g.samples[50], 1.0f / 32768.0f);
    EXPECT_EQ(g.samples[51], 0.0f);

    Bytes longer(6401, 0x02);
    EXPECT_EQ(decode_frame(Codec::Pcm16, longer, "c", slot, bad).pcm16.size(), 6400u);
    // Cutting and padding do not count as bad payloads.
    EXPECT_EQ(bad, 0u);
}

TEST(PhoneFrameDecoding, OpusKeepsThePayloadOnlyForExactlyOneFrame) {
    // Nine packets give 2880 samples and are padded with zeros; eleven give 3520 and are cut. In
    // both cases the payload no longer matches the frame, so it is not kept.
    struct Case {
        int packets;
        bool encoded;
    } cases[] = {{10, true}, {9, false}, {11, false}};
    for (const auto& c : cases) {
        DecoderSlot slot;
        std::uint64_t bad = 0;
        auto payload = opus_payload(c.packets);
        auto f = decode_frame(Codec::Opus, payload, "cap", slot, bad);
        EXPECT_EQ(f.samples.size(), 3200u);
        EXPECT_EQ(f.encoded.has_value(), c.encoded) << c.packets;
        if (c.encoded) {
            EXPECT_EQ(*f.encoded, payload);
        }
        if (c.packets == 9) {
            EXPECT_EQ(f.samples[3199], 0.0f);
        }
        EXPECT_EQ(bad, 0u);
    }
}

TEST(PhoneFrameDecoding, BrokenOpusBecomesSilenceAndIsCounted) {
    DecoderSlot slot;
    std::uint64_t bad = 0;
    auto good = opus_payload(10);
    // One extra byte is too short for a length prefix, and two zero bytes announce an empty
    // packet. Either spoils the whole payload, although ten good packets precede it.
    Bytes stray = good;
    stray.push_back(1);
    Bytes zero = good;
    zero.push_back(0);
    zero.push_back(0);
    for (const Bytes& p : {Bytes{}, stray, zero}) {
        auto f = decode_frame(Codec::Opus, p, "cap", slot, bad);
        EXPECT_FALSE(f.encoded);
        EXPECT_EQ(f.pcm16, Bytes(6400, 0));
    }
    EXPECT_EQ(bad, 3u);
    // The slot keeps one decoder per capture and replaces it for another.
    auto* first = slot.decoder.get();
    decode_frame(Codec::Opus, good, "cap", slot, bad);
    EXPECT_EQ(slot.decoder.get(), first);
    // The id is compared instead of the pointer, because a new decoder could be allocated at the
    // old one's address.
    decode_frame(Codec::Opus, good, "cap-2", slot, bad);
    EXPECT_EQ(slot.capture_id, "cap-2");
}

}  // namespace
}  // namespace kiv::phone_mic
