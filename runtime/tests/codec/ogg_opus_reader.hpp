// Test-side reader of Ogg Opus files: splits the bytes into pages with libogg's sync layer (which checks
// every page's CRC), reassembles packets, parses the two headers and decodes the audio with libopus,
// trimmed by pre-skip and final granule position as a player would.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <ogg/ogg.h>
#include <opus/opus.h>

namespace kiv::test {

struct OggPageInfo {
    int flags = 0;  // 0x01 continued, 0x02 first, 0x04 last
    std::int64_t granule = 0;
    std::uint32_t serial = 0;
    std::int64_t sequence = 0;
    int segments = 0;
    int packets_ending = 0;  // packets that end on this page
    std::vector<std::uint8_t> lacing;
};

struct OggPacketInfo {
    std::vector<std::uint8_t> data;
    std::int64_t granule = 0;  // -1 unless the packet ends its page
    bool eos = false;
};

struct OggOpusFile {
    bool sync_ok = true;  // no hole, no bad checksum, no trailing garbage
    std::vector<OggPageInfo> pages;
    std::vector<OggPacketInfo> packets;  // every packet, headers included

    // Identification header fields.
    int channels = 0;
    int pre_skip = 0;
    std::uint32_t input_rate = 0;
    int gain = 0;
    int mapping = -1;

    std::int64_t final_granule() const { return pages.empty() ? -1 : pages.back().granule; }
};

inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline OggOpusFile read_ogg_opus(std::span<const std::uint8_t> bytes) {
    OggOpusFile f;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buf = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::memcpy(buf, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    ogg_stream_state os;
    bool stream_init = false;
    ogg_page og;
    for (;;) {
        const int r = ogg_sync_pageout(&sync, &og);
        if (r == 0) break;
        if (r < 0) {
            f.sync_ok = false;
            continue;
        }
        OggPageInfo info;
        info.flags = og.header[5];
        info.granule = ogg_page_granulepos(&og);
        info.serial = static_cast<std::uint32_t>(ogg_page_serialno(&og));
        info.sequence = ogg_page_pageno(&og);
        info.segments = og.header[26];
        info.lacing.assign(og.header + 27, og.header + 27 + info.segments);
        info.packets_ending = ogg_page_packets(&og);
        f.pages.push_back(info);
        if (!stream_init) {
            ogg_stream_init(&os, ogg_page_serialno(&og));
            stream_init = true;
        }
        if (ogg_stream_pagein(&os, &og) != 0) f.sync_ok = false;
        ogg_packet op;
        while (ogg_stream_packetout(&os, &op) == 1)
            f.packets.push_back({std::vector<std::uint8_t>(op.packet, op.packet + op.bytes), op.granulepos,
                                 op.e_o_s != 0});
    }
    // Bytes left unsynced at the end mean a truncated or corrupt tail.
    if (sync.fill != sync.returned) f.sync_ok = false;
    if (stream_init) ogg_stream_clear(&os);
    ogg_sync_clear(&sync);
    if (!f.packets.empty() && f.packets[0].data.size() == 19 &&
        std::memcmp(f.packets[0].data.data(), "OpusHead", 8) == 0) {
        const auto& h = f.packets[0].data;
        f.channels = h[9];
        f.pre_skip = h[10] | h[11] << 8;
        f.input_rate = le32(&h[12]);
        f.gain = static_cast<std::int16_t>(h[16] | h[17] << 8);
        f.mapping = h[18];
    }
    return f;
}

// Decodes every audio packet at `rate` and trims pre-skip and the end as the final granule says.
// Returns interleaved floats; `ok` false when a packet does not decode.
inline std::vector<float> decode_ogg_opus(const OggOpusFile& f, int rate, bool& ok) {
    ok = false;
    std::vector<float> out;
    if (f.channels < 1 || f.packets.size() < 2) return out;
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(rate, f.channels, &err);
    if (err != OPUS_OK) return out;
    std::vector<float> pcm(static_cast<std::size_t>(rate / 1000 * 120 * f.channels));
    ok = true;
    for (std::size_t i = 2; i < f.packets.size(); ++i) {
        const auto& p = f.packets[i].data;
        const int n = opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(),
                                        rate / 1000 * 120, 0);
        if (n < 0) {
            ok = false;
            break;
        }
        out.insert(out.end(), pcm.begin(), pcm.begin() + n * f.channels);
    }
    opus_decoder_destroy(dec);
    const std::size_t skip = static_cast<std::size_t>(f.pre_skip) * static_cast<std::size_t>(rate) / 48000;
    const std::int64_t end48 = f.final_granule();
    const std::size_t end = static_cast<std::size_t>(end48) * static_cast<std::size_t>(rate) / 48000;
    const std::size_t ch = static_cast<std::size_t>(f.channels);
    if (end * ch < out.size()) out.resize(end * ch);
    if (skip * ch <= out.size()) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip * ch));
    return out;
}

}  // namespace kiv::test
