/*
 * Walks the RIFF chunks in file order, remembers the format of the latest fmt chunk and turns the
 * first data chunk into floats with it. The fmt checks leave only sample widths of 1 to 4 bytes,
 * which the sample conversion and the divisions by the width rely on. Sizes read from the file are
 * cut to the bytes present before memory is reserved for samples.
 */
#include "support/wav.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace kiv::wav {

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

float int_sample(const std::uint8_t* p, unsigned bytes) {
    switch (bytes) {
        case 1:  // 8-bit WAV samples are unsigned, centred on 128
            return static_cast<float>((static_cast<int>(p[0]) - 128) / 128.0);
        case 2: return static_cast<float>(static_cast<std::int16_t>(le16(p)) / 32768.0);
        case 3: {
            // The three bytes go to the top of the word so that the signed shift right extends the
            // sign: FF FF FF becomes 0xFFFFFF00, then -1.
            std::int32_t v = static_cast<std::int32_t>(std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]} << 16 |
                                                       std::uint32_t{p[2]} << 24) >>
                             8;
            return static_cast<float>(v / 8388608.0);
        }
        default: return static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
    }
}

}  // namespace

Result<WavAudio> decode(std::span<const std::uint8_t> b) {
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return fail("not a RIFF WAVE file");
    struct Format {
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint16_t bits;
        bool is_float;
        unsigned bytes() const { return bits / 8u; }
    };
    std::optional<Format> fmt;
    std::size_t pos = 12;
    // `pos` never passes the end of the buffer, so this unsigned subtraction cannot wrap.
    while (b.size() - pos >= 8) {
        const std::uint8_t* id = b.data() + pos;
        // Held in 64 bits so that adding a pad byte to 0xFFFFFFFF below cannot wrap to 0.
        const std::uint64_t size = le32(b.data() + pos + 4);
        pos += 8;
        const std::size_t present = b.size() - pos;
        if (std::memcmp(id, "fmt ", 4) == 0) {
            if (size < 16 || present < 16) return fail("fmt chunk is too short");
            const std::uint8_t* f = b.data() + pos;
            std::uint16_t tag = le16(f);
            const std::uint16_t channels = le16(f + 2);
            const std::uint32_t rate = le32(f + 4);
            const std::uint16_t bits = le16(f + 14);
            if (tag == 0xFFFE) {
                if (size < 40 || present < 40) return fail("extensible fmt chunk is too short");
                tag = le16(f + 24);  // the sub-format GUID begins with the plain format tag
            }
            if (tag != 1 && tag != 3) return failf("unsupported WAV format tag {}", tag);
            const bool is_float = tag == 3;
            if (is_float ? bits != 32 : (bits != 8 && bits != 16 && bits != 24 && bits != 32))
                return failf("unsupported sample format: {}-bit {}", bits, is_float ? "float" : "integer");
            if (channels == 0) return fail("the fmt chunk names no channels");
            fmt = Format{channels, rate, bits, is_float};
        } else if (std::memcmp(id, "data", 4) == 0) {
            if (!fmt) return fail("data chunk before the fmt chunk");
            const unsigned width = fmt->bytes();
            // Streaming writers leave the size at its largest value: the list holds what the file has.
            const std::uint64_t header_count = size / width;
            const std::uint64_t held = std::min<std::uint64_t>(size, present);
            // The header's count rounds down, the held one up, so that a sample cut by the end of
            // the file still counts. 16-bit data with size 10 but 5 bytes present gives min(5, 3)
            // = 3 samples, the third staying 0.0.
            const std::uint64_t count = std::min(header_count, (held + width - 1) / width);
            WavAudio out;
            out.sample_rate = fmt->rate;
            out.channels = fmt->channels;
            out.bits = fmt->bits;
            out.is_float = fmt->is_float;
            out.samples.resize(static_cast<std::size_t>(count), 0.0f);
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t off = pos + i * width;
                if (b.size() - off < width) break;  // a sample cut short stays 0.0
                const std::uint8_t* s = b.data() + off;
                out.samples[i] = fmt->is_float ? std::bit_cast<float>(le32(s)) : int_sample(s, width);
            }
            return out;
        }
        // Chunks are padded to an even length: a size of 5 advances by 6. A chunk that reaches or
        // passes the end of the file leaves no room for another, so the walk stops before `pos`
        // could overrun.
        if (size + (size & 1) >= present) break;
        pos += static_cast<std::size_t>(size + (size & 1));
    }
    return fail(fmt ? "no data chunk" : "no fmt chunk");
}

}  // namespace kiv::wav
