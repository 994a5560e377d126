// Audio files for the diagnostics tests, made byte by byte: WAV files with any header, Ogg files with
// any packets (one or two logical streams), and test tones.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <ogg/ogg.h>
#include <opus/opus.h>

namespace kiv::test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

struct WavSpec {
    WavSpec() = default;
    WavSpec(std::uint16_t tag_, std::uint16_t channels_, std::uint32_t rate_, std::uint16_t bits_,
            std::uint16_t sub_tag_ = 1)
        : tag(tag_), channels(channels_), rate(rate_), bits(bits_), sub_tag(sub_tag_) {}

    std::uint16_t tag = 1;  // 1 integer PCM, 3 float, 0xFFFE extensible
    std::uint16_t channels = 1;
    std::uint32_t rate = 16000;
    std::uint16_t bits = 16;
    std::uint16_t sub_tag = 1;                // the extensible form's sub-format
    std::optional<std::uint32_t> data_size;  // what the header claims; the data's length when absent
};

// A RIFF WAVE file: a "LIST" chunk to skip, the fmt chunk, then the data chunk.
inline Bytes wav_bytes(const WavSpec& s, const Bytes& data) {
    Bytes b;
    // Byte by byte, as put32 writes: g++ 12 takes a range insert into this growing vector for an
    // overflow (-Wstringop-overflow).
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
    };
    tag("RIFF");
    put32(b, 0xFFFFFFFF);  // streaming writers leave the RIFF size open too
    tag("WAVE");
    tag("LIST");
    put32(b, 3);
    b.insert(b.end(), {'a', 'b', 'c', 0});  // odd size plus its pad byte
    tag("fmt ");
    const bool ext = s.tag == 0xFFFE;
    put32(b, ext ? 40 : 16);
    put16(b, s.tag);
    put16(b, s.channels);
    put32(b, s.rate);
    put32(b, s.rate * s.channels * (s.bits / 8));
    put16(b, static_cast<std::uint16_t>(s.channels * (s.bits / 8)));
    put16(b, s.bits);
    if (ext) {
        put16(b, 22);
        put16(b, s.bits);
        put32(b, 0);
        put16(b, s.sub_tag);
        const std::uint8_t guid_rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                            0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        b.insert(b.end(), guid_rest, guid_rest + 14);
    }
    tag("data");
    put32(b, s.data_size.value_or(static_cast<std::uint32_t>(data.size())));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes pcm16_bytes(const std::vector<std::int16_t>& v) {
    Bytes b;
    for (auto x : v) put16(b, static_cast<std::uint16_t>(x));
    return b;
}

// A sine of `hz` at `rate`, `frames` long, amplitude 0.5, as PCM16 values (one channel).
inline std::vector<std::int16_t> sine16(double hz, std::uint32_t rate, std::size_t frames) {
    std::vector<std::int16_t> v(frames);
    for (std::size_t i = 0; i < frames; ++i)
        v[i] = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
    return v;
}

// An "OpusHead" identification header.
inline Bytes opus_head(std::uint8_t channels, std::uint16_t pre_skip, std::uint8_t family = 0) {
    Bytes b = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels};
    put16(b, pre_skip);
    put32(b, 48000);
    put16(b, 0);
    b.push_back(family);
    if (family != 0) b.insert(b.end(), {1, 1, 0});  // stream count, coupled count, mapping
    return b;
}

inline Bytes opus_tags() {
    Bytes b = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put32(b, 4);
    b.insert(b.end(), {'t', 'e', 's', 't'});
    put32(b, 0);
    return b;
}

// 20 ms Opus packets (48 kHz mono) of `samples` (float, any length: cut into 960-sample frames, the
// last padded with zeros).
inline std::vector<Bytes> opus_packets(const std::vector<float>& samples) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    std::vector<Bytes> out;
    for (std::size_t pos = 0; pos < samples.size(); pos += 960) {
        std::vector<float> frame(960, 0.0f);
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(pos),
                  samples.begin() + static_cast<std::ptrdiff_t>(std::min(pos + 960, samples.size())), frame.begin());
        Bytes p(1500);
        const int n = opus_encode_float(enc, frame.data(), 960, p.data(), static_cast<opus_int32>(p.size()));
        p.resize(static_cast<std::size_t>(n));
        out.push_back(std::move(p));
    }
    opus_encoder_destroy(enc);
    return out;
}

// Ogg pages of one logical stream: each packet flushed to a page of its own.
inline std::vector<Bytes> ogg_pages(const std::vector<Bytes>& packets, int serial) {
    ogg_stream_state os;
    ogg_stream_init(&os, serial);
    std::vector<Bytes> pages;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ogg_packet op{};
        op.packet = const_cast<unsigned char*>(packets[i].data());
        op.bytes = static_cast<long>(packets[i].size());
        op.b_o_s = i == 0;
        op.e_o_s = i + 1 == packets.size();
        op.granulepos = static_cast<ogg_int64_t>(i < 2 ? 0 : (i - 1) * 960);
        op.packetno = static_cast<ogg_int64_t>(i);
        ogg_stream_packetin(&os, &op);
        ogg_page og;
        while (ogg_stream_flush(&os, &og)) {
            Bytes page(og.header, og.header + og.header_len);
            page.insert(page.end(), og.body, og.body + og.body_len);
            pages.push_back(std::move(page));
        }
    }
    ogg_stream_clear(&os);
    return pages;
}

inline Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace kiv::test
