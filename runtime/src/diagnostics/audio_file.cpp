/*
 * Decodes a recorded audio file into interleaved float samples. `read_audio_file` picks a decoder
 * by the extension, loads the whole file into memory and wraps any error with the path or the
 * stage that failed. Ogg Opus goes through a packet reader, which turns bytes into checked pages
 * and pages into packets, and then through libopus; WAV is handed to the shared WAV code and raw
 * PCM is converted directly. The first two Opus packets are headers and have to be consumed before
 * audio decoding starts.
 */
#include "diagnostics/audio_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <ogg/ogg.h>
#include <opus/opus.h>

#include "support/text.hpp"

namespace kiv::diagnostics {

namespace {

constexpr std::uint32_t kOpusRate = 48000;
constexpr int kMaxFrameSamples = 5760;  // 120 ms at 48 kHz, per channel
// The file is already in memory; feeding it in pieces keeps libogg from buffering a second full
// copy of it.
constexpr std::size_t kOggFeed = 64 * 1024;

// Puts the low byte first whatever the machine's byte order: the bytes 38 01 (hex) give 0x0138 =
// 312. The caller must make sure that two bytes are there.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Why a file could not be read: it could not be opened at all, or reading it failed later.
struct FileError {
    bool at_open = true;
    std::string message;
};

// Reads until end of file instead of asking for a size first. A read interrupted by a signal is
// repeated; any other error drops the bytes read so far.
std::expected<std::vector<std::uint8_t>, FileError> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(FileError{true, std::strerror(errno)});
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.insert(bytes.end(), buf, buf + n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        // Saved first, because `close` may change errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(FileError{false, std::strerror(err)});
    }
    ::close(fd);
    return bytes;
}

// The file name's extension, lower-cased; empty when there is none or it is not UTF-8.
std::string extension_of(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (!is_valid_utf8(ext)) return {};
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Packets of the first logical stream of an Ogg file, in order, with every page's checksum verified.
class OggPacketReader {
public:
    explicit OggPacketReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) { ogg_sync_init(&sync_); }
    ~OggPacketReader() {
        // `serial_` is set together with `ogg_stream_init`, so it also tells whether there is a
        // stream to clear.
        if (serial_) ogg_stream_clear(&stream_);
        ogg_sync_clear(&sync_);
    }
    // Not copyable: the libogg states own heap buffers, and a copy would free them twice.
    OggPacketReader(const OggPacketReader&) = delete;
    OggPacketReader& operator=(const OggPacketReader&) = delete;

    // The next packet; nothing at the end of the file.
    Result<std::optional<std::vector<std::uint8_t>>> next() {
        for (;;) {
            // Packets already assembled are handed out before another page is read. The bytes are
            // copied because libogg's packet pointer is valid only until the stream is next used.
            if (serial_) {
                ogg_packet op;
                const int r = ogg_stream_packetout(&stream_, &op);
                if (r == 1)
                    return std::optional<std::vector<std::uint8_t>>(std::in_place, op.packet, op.packet + op.bytes);
                // A negative result means a gap in the page sequence. It is an error here, so that
                // audio with a hole in it is not returned as if it were complete.
                if (r < 0) return fail("Ogg stream is missing data: a page was lost");
            }
            ogg_page page;
            const int p = ogg_sync_pageout(&sync_, &page);
            // Zero means that more bytes are needed and leads to the feeding step below; a
            // negative value means bytes had to be skipped to find a page.
            if (p < 0) return fail("damaged Ogg page: capture pattern or checksum does not match");
            if (p == 1) {
                const int serial = ogg_page_serialno(&page);
                // The first page seen fixes which logical stream is read.
                if (!serial_) {
                    serial_ = serial;
                    ogg_stream_init(&stream_, serial);
                }
                // Pages of any other logical stream are skipped.
                if (serial != *serial_) continue;
                if (ogg_stream_pagein(&stream_, &page) != 0) return fail("Ogg page does not continue its stream");
                continue;
            }
            // Hands libogg the next piece of at most 64 KiB; `ogg_sync_wrote` must follow with
            // exactly the number of bytes copied.
            if (pos_ < bytes_.size()) {
                const std::size_t n = std::min(kOggFeed, bytes_.size() - pos_);
                char* buf = ogg_sync_buffer(&sync_, static_cast<long>(n));
                if (!buf) return fail("out of memory reading the Ogg file");
                std::memcpy(buf, bytes_.data() + pos_, n);
                ogg_sync_wrote(&sync_, static_cast<long>(n));
                pos_ += n;
                continue;
            }
            // All input has been fed and no full page came out, so bytes still unread in the sync
            // buffer belong to a truncated page.
            if (sync_.fill > sync_.returned) return fail("Ogg page cut short at the end of the file");
            return std::optional<std::vector<std::uint8_t>>();
        }
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    ogg_sync_state sync_;
    ogg_stream_state stream_;
    std::optional<int> serial_;
};

// Releases the decoder on every return path, including the error returns inside the decode loop.
struct FileOpusDecoder {
    OpusDecoder* dec = nullptr;
    ~FileOpusDecoder() {
        if (dec) opus_decoder_destroy(dec);
    }
};

}  // namespace

namespace internal {

Result<DecodedAudio> decode_ogg_opus(std::span<const std::uint8_t> bytes) {
    OggPacketReader reader(bytes);
    auto head = reader.next();
    if (!head) return std::unexpected(std::move(head.error()).context("Failed to read OGG header"));
    if (!*head) return fail("Empty OGG file");
    const auto& h = **head;
    // 19 bytes is the size of the fixed identification header, so the fixed offsets read below (9,
    // 10, 11 and 18) lie inside the packet.
    if (h.size() < 19 || std::memcmp(h.data(), "OpusHead", 8) != 0) return fail("Not an Opus stream");
    const int header_channels = h[9];
    const std::size_t pre_skip = le16(&h[10]);
    // Family 0 is the only layout of one or two coupled channels; other families need a multistream
    // decoder and their channel count would be misread here.
    if (h[18] != 0)
        return failf("Unsupported Opus channel mapping family {} (only family 0, mono or stereo, is decoded)",
                     int{h[18]});
    const int channels = header_channels < 2 ? 1 : 2;

    // The comment header is read and not looked at.
    auto tags = reader.next();
    if (!tags) return std::unexpected(std::move(tags.error()));

    FileOpusDecoder decoder;
    int err = OPUS_OK;
    decoder.dec = opus_decoder_create(static_cast<opus_int32>(kOpusRate), channels, &err);
    if (err != OPUS_OK || !decoder.dec)
        return std::unexpected(Error(opus_strerror(err)).context("Failed to create Opus decoder"));

    DecodedAudio out;
    out.sample_rate = kOpusRate;
    out.channels = static_cast<std::uint16_t>(channels);
    // Room for the longest Opus packet: 5760 samples for each channel, so 11520 floats for stereo.
    // The decoder is told the per-channel figure.
    std::vector<float> scratch(static_cast<std::size_t>(kMaxFrameSamples * channels));
    for (;;) {
        auto packet = reader.next();
        if (!packet) return std::unexpected(std::move(packet.error()));
        if (!*packet) break;
        const auto& p = **packet;
        if (p.size() > static_cast<std::size_t>(INT_MAX))
            return std::unexpected(Error(opus_strerror(OPUS_INVALID_PACKET)).context("Opus decode error"));
        const int n = opus_decode_float(decoder.dec, p.data(), static_cast<opus_int32>(p.size()), scratch.data(),
                                        kMaxFrameSamples, 0);
        if (n < 0) return std::unexpected(Error(opus_strerror(n)).context("Opus decode error"));
        // `n` counts samples per channel: a 20 ms stereo packet gives n = 960 and adds 1920
        // floats. The rest of `scratch` is left over from earlier packets.
        out.samples.insert(out.samples.end(), scratch.begin(), scratch.begin() + n * channels);
    }
    // The header gives the pre-skip per channel, while the samples are interleaved: 312 in stereo
    // means 624 floats to remove.
    const std::size_t skip = pre_skip * static_cast<std::size_t>(channels);
    if (out.samples.size() > skip) out.samples.erase(out.samples.begin(), out.samples.begin() + static_cast<std::ptrdiff_t>(skip));
    return out;
}

Result<DecodedAudio> decode_wav(std::span<const std::uint8_t> bytes) { return wav::decode(bytes); }

// Cannot fail: headerless data has nothing to check, so rate and channel count are fixed.
DecodedAudio decode_raw_pcm(std::span<const std::uint8_t> bytes) {
    DecodedAudio out;
    out.sample_rate = 16000;
    out.channels = 1;
    out.samples.reserve(bytes.size() / 2);
    // Testing i + 1 keeps the pair inside the buffer. The value is read as signed and scaled to
    // -1.0 up to just below 1.0: the bytes 00 40 (hex) give 16384 / 32768 = 0.5, and 00 80 give
    // -1.0.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(&bytes[i]))) / 32768.0f);
    return out;
}

}  // namespace internal

// The extension alone decides; the content is not sniffed, so an Ogg file named .wav goes to the
// WAV decoder and no other decoder is tried.
Result<DecodedAudio> read_audio_file(const std::filesystem::path& path) {
    const std::string ext = extension_of(path);
    const std::string shown = path.string();
    if (ext == "ogg" || ext == "opus") {
        auto bytes = read_file(path);
        if (!bytes) {
            Error e(bytes.error().message);
            // An Ogg file that opens but cannot be read is reported like a damaged header, without
            // the path; only a failed open names the file.
            return std::unexpected(bytes.error().at_open ? std::move(e).context(fmt::format("Failed to open {}", shown))
                                                         : std::move(e).context("Failed to read OGG header"));
        }
        return internal::decode_ogg_opus(*bytes);
    }
    if (ext == "wav") {
        auto bytes = read_file(path);
        if (!bytes) return std::unexpected(Error(bytes.error().message).context(fmt::format("Failed to open WAV {}", shown)));
        // Read errors and decode errors share this context, so both name the file in the same way.
        return with_context(internal::decode_wav(*bytes), fmt::format("Failed to open WAV {}", shown));
    }
    if (ext == "pcm" || ext == "raw") {
        auto bytes = read_file(path);
        if (!bytes) return std::unexpected(Error(bytes.error().message).context(fmt::format("Failed to read {}", shown)));
        return internal::decode_raw_pcm(*bytes);
    }
    return failf("Unsupported audio format '.{}'. Use .ogg, .wav, or .pcm", ext);
}

}  // namespace kiv::diagnostics
