/*
 * Turns raw PCM frames into an Ogg Opus stream. After two header pages, encode_stream repeats one
 * cycle: the resampler pulls input through read_frame and yields 20 ms of output, Opus encodes it,
 * and the packet waits until the next pull shows whether it is the last. OggWriter gathers packets
 * into pages and hands them to the sink. encode_file runs the same path between two file
 * descriptors and checks the length before and after.
 */
#include "archive_encoder.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ogg/ogg.h>
#include <opus/opus.h>

namespace kiv::archive_encoder {

namespace {

// Fixed rather than random, so that equal audio gives equal bytes.
constexpr int kSerial = 1;
constexpr std::int32_t kBitrate = 32000;
constexpr int kMaxPacket = 4000;
constexpr std::string_view kVendor = "kiv-runtime";

Error os_error(int err) { return Error(std::system_category().message(err)); }

void put_le16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x & 0xff));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>((x >> (8 * i)) & 0xff));
}

// The header is 8 + 1 + 1 + 2 + 4 + 2 + 1 = 19 bytes. The rate stored is the capture's own, not
// the encoder's; read_ogg_format takes it from offset 12 and the channel count from offset 9, so
// the layout must not shift.
std::vector<std::uint8_t> opus_head(int channels, std::uint16_t pre_skip, std::uint32_t input_rate) {
    std::vector<std::uint8_t> h{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
    h.push_back(1);  // version
    h.push_back(static_cast<std::uint8_t>(channels));
    put_le16(h, pre_skip);
    put_le32(h, input_rate);
    put_le16(h, 0);  // output gain
    h.push_back(0);  // channel mapping family
    return h;
}

// The vendor string is preceded by its length, 11 for "kiv-runtime", and has no terminator, which
// makes 8 + 4 + 11 + 4 = 27 bytes.
std::vector<std::uint8_t> opus_tags() {
    std::vector<std::uint8_t> t{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put_le32(t, static_cast<std::uint32_t>(kVendor.size()));
    t.insert(t.end(), kVendor.begin(), kVendor.end());
    put_le32(t, 0);  // user comments
    return t;
}

struct EncoderDeleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

// One logical Ogg stream written page by page to a sink. Audio pages are emitted only when their
// segment table is full (255 lacing values), so a page holds as many packets as fit.
class OggWriter {
public:
    explicit OggWriter(ByteSink& sink) : sink_(sink) { ogg_stream_init(&os_, kSerial); }
    ~OggWriter() { ogg_stream_clear(&os_); }
    OggWriter(const OggWriter&) = delete;
    OggWriter& operator=(const OggWriter&) = delete;

    // A header packet on a page of its own, written at once.
    Status header(std::span<const std::uint8_t> data, bool first) {
        KIV_TRY_VOID(packetin(data, 0, first, false));
        return flush();
    }

    // The granule is the stream position at the end of this packet, counted at 48 kHz. When no
    // page is full yet, the packet stays queued inside libogg.
    Status packet(std::span<const std::uint8_t> data, std::int64_t granule) {
        KIV_TRY_VOID(packetin(data, granule, false, false));
        ogg_page og;
        while (ogg_stream_pageout_fill(&os_, &og, INT_MAX) != 0) KIV_TRY_VOID(write_page(og));
        return {};
    }

    // The end-of-stream packet: goes on the page being filled, which is written at once.
    Status last_packet(std::span<const std::uint8_t> data, std::int64_t granule) {
        KIV_TRY_VOID(packetin(data, granule, false, true));
        return flush();
    }

private:
    Status packetin(std::span<const std::uint8_t> data, std::int64_t granule, bool bos, bool eos) {
        ogg_packet op{};
        // The libogg struct wants a mutable pointer, but ogg_stream_packetin only copies from it.
        // That copy lets the caller reuse its buffer as soon as this returns.
        op.packet = const_cast<unsigned char*>(data.data());
        op.bytes = static_cast<long>(data.size());
        op.b_o_s = bos ? 1 : 0;
        op.e_o_s = eos ? 1 : 0;
        op.granulepos = granule;
        op.packetno = packetno_++;
        if (ogg_stream_packetin(&os_, &op) != 0) return fail("Ogg stream error");
        return {};
    }
    // Forces out queued packets even if the page is not full. The headers depend on this: each
    // must end its page, and audio must start on a fresh one.
    Status flush() {
        ogg_page og;
        while (ogg_stream_flush_fill(&os_, &og, INT_MAX) != 0) KIV_TRY_VOID(write_page(og));
        return {};
    }
    Status write_page(const ogg_page& og) {
        auto r = sink_.write_all({og.header, static_cast<std::size_t>(og.header_len)});
        if (r) r = sink_.write_all({og.body, static_cast<std::size_t>(og.body_len)});
        if (!r) return fail(std::move(r.error()).context("Write Ogg page"));
        return {};
    }

    ByteSink& sink_;
    ogg_stream_state os_{};
    ogg_int64_t packetno_ = 0;
};

// Drops the fraction toward zero, then clamps: 191.875 gives 191 and 40000.0 gives 32767. The
// clamp comes before the cast because converting an out-of-range double to an integer is
// undefined.
inline std::int16_t saturate16(double y) {
    y = std::trunc(y);
    if (y > 32767.0) return 32767;
    if (y < -32768.0) return -32768;
    return static_cast<std::int16_t>(y);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Readers and sinks

BufferedReader::BufferedReader(ByteReader& inner, std::size_t capacity)
    : inner_(inner), buf_(std::max<std::size_t>(capacity, 1)) {}

// May return less than asked: with 30 bytes buffered, a request for 100 gets 30. Callers that need
// an exact count must loop, as read_frame does.
Result<std::size_t> BufferedReader::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return 0;
    if (pos_ == len_) {
        // A request at least as large as the buffer bypasses it.
        if (buf.size() >= buf_.size()) return inner_.read(buf);
        KIV_TRY(len_, inner_.read(buf_));
        pos_ = 0;
        // The end is not remembered: pos_ and len_ are both 0 here, so the next call asks the
        // inner reader again.
        if (len_ == 0) return 0;
    }
    const std::size_t n = std::min(buf.size(), len_ - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

// The source is left with -1, which its destructor skips, so the descriptor is closed only once.
FileReader::FileReader(FileReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
    return FileReader(fd);
}

Result<std::size_t> FileReader::read(std::span<std::uint8_t> buf) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(os_error(errno));
    }
}

FileSink::FileSink(FileSink&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
FileSink::~FileSink() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileSink> FileSink::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error(errno));
    return FileSink(fd);
}

Status FileSink::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // A write may take only part of the bytes, so the span shrinks to the rest and the loop
        // goes on.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------
// Frames

Result<FrameRead> read_frame(ByteReader& reader, std::span<std::int16_t> frame) {
    // Read straight into the frame's storage, then turn the little-endian pairs into samples in place.
    auto* raw = reinterpret_cast<std::uint8_t*>(frame.data());
    const std::size_t want = frame.size() * 2;
    std::size_t got = 0;
    // A reader may stop anywhere, even inside a sample, so pieces are gathered until the frame is
    // whole or the input ends.
    while (got < want) {
        KIV_TRY(const std::size_t n, reader.read(std::span<std::uint8_t>(raw + got, want - got)));
        if (n == 0) break;
        got += n;
    }
    if (got == 0 && want > 0) return FrameRead::End;
    // For a stereo frame of 4 bytes, a cut after 1 byte names the sample and a cut after 2 or 3
    // names the frame.
    if (got < want)
        return fail(Error("unexpected end of input").context(got < 2 ? "Read PCM sample" : "Read PCM frame"));
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // Both bytes are read before frame[i] overwrites them, and no later sample shares their
        // storage, so this works in place on hosts of either byte order.
        const auto v = static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
        frame[i] = static_cast<std::int16_t>(v);
    }
    return FrameRead::Frame;
}

// ---------------------------------------------------------------------------------------------------
// Resampling

namespace internal {

std::uint32_t encoder_rate(std::uint32_t sample_rate) {
    switch (sample_rate) {
        case 8000: case 12000: case 16000: case 24000: case 48000: return sample_rate;
        default: return 48000;
    }
}

// Zero rates and a zero channel count are raised to 1 to avoid division by zero and empty frames.
// out_channels must not exceed in_channels, because load_through copies that many samples from
// each input frame.
Resampler::Resampler(std::uint32_t in_rate, std::uint16_t in_channels, std::uint32_t out_rate, int out_channels,
                     std::uint32_t tail)
    : in_rate_(std::max<std::uint32_t>(in_rate, 1)),
      out_rate_(std::max<std::uint32_t>(out_rate, 1)),
      out_channels_(out_channels),
      tail_(tail),
      frame_(std::max<std::uint16_t>(in_channels, 1)) {
    // Reduced by the gcd, positions stay small exact fractions: 44100 to 48000 has gcd 300 and a
    // step of 147/160, and the ring then holds 1 + 3 = 4 frames.
    const std::uint64_t g = std::gcd(in_rate_, out_rate_);
    step_num_ = in_rate_ / g;
    step_den_ = out_rate_ / g;
    // Output k needs inputs up to about k × in / out + in / out + 1; older frames are never read again.
    history_frames_ = static_cast<std::size_t>((step_num_ + step_den_ - 1) / step_den_ + 3);
    history_.assign(history_frames_ * static_cast<std::size_t>(out_channels_), 0);
    // Position 0 is already set by the member defaults; this prepares position 1, index 0 with
    // remainder 147 in the 44100 case.
    next_rem_ = step_num_;
    next_idx_ = next_rem_ / step_den_;
    next_rem_ %= step_den_;
}

Status Resampler::load_through(ByteReader& reader, std::uint64_t index) {
    while (!eof_ && loaded_ <= index) {
        KIV_TRY(const FrameRead r, read_frame(reader, frame_));
        if (r == FrameRead::End) {
            eof_ = true;
            // The 128-bit product cannot overflow before the division. 441 frames at 44100 Hz give
            // a limit of 480 frames at 48000 Hz.
            limit_ = static_cast<std::uint64_t>(static_cast<unsigned __int128>(out_rate_) * loaded_ / in_rate_);
            break;
        }
        // Frame n lives in slot n modulo the ring size, so each new frame replaces the oldest one;
        // pull finds frames by the same rule.
        std::int16_t* slot = history_.data() + (loaded_ % history_frames_) * static_cast<std::size_t>(out_channels_);
        for (int c = 0; c < out_channels_; ++c) slot[c] = frame_[static_cast<std::size_t>(c)];
        ++loaded_;
    }
    return {};
}

Result<std::size_t> Resampler::pull(ByteReader& reader, std::span<std::int16_t> out) {
    const auto ch = static_cast<std::size_t>(out_channels_);
    const std::size_t frames = out.size() / ch;
    const double den = static_cast<double>(step_den_);
    for (std::size_t i = 0; i < frames; ++i) {
        if (done_) return i;
        // Load x[idx + 1] for the interpolation and enough input to know whether k still lies inside
        // the input's duration: k < floor(out × N / in) exactly when N ≥ ceil((k + 1) × in / out).
        const std::uint64_t need = std::max(idx_ + 1, next_idx_ + (next_rem_ != 0 ? 1 : 0) - 1);
        // From 192000 to 48000 the step is 4, so output 0 needs index max(1, 4 - 1) = 3: it exists
        // only if four input frames do. The subtraction cannot wrap, since a zero remainder
        // implies next_idx_ of at least 1.
        if (!eof_) KIV_TRY_VOID(load_through(reader, need));
        if (eof_ && k_ >= limit_ + tail_) {
            done_ = true;
            return i;
        }
        std::int16_t* dst = out.data() + i * ch;
        if (!eof_ || k_ < limit_) {
            const std::int16_t* a = history_.data() + (idx_ % history_frames_) * ch;
            // At the end of the input x[idx + 1] may not exist; the last frame is then used for
            // both ends and its value is held. loaded_ is at least 1 on this branch.
            const std::uint64_t bi = std::min(idx_ + 1, loaded_ - 1);
            const std::int16_t* b = history_.data() + (bi % history_frames_) * ch;
            // For 44100 to 48000, output 1 has remainder 147 and a fraction of 0.91875; between
            // samples 100 and 200 that gives 191.875, stored as 191.
            const double frac = static_cast<double>(rem_) / den;
            for (std::size_t c = 0; c < ch; ++c) {
                const double xa = a[c];
                dst[c] = saturate16(xa + frac * (static_cast<double>(b[c]) - xa));
            }
        } else {
            std::fill_n(dst, ch, std::int16_t{0});
        }
        // The position advances in integers, so no rounding error builds up over a long recording.
        // From remainder 147, adding 147 gives 294, which is index 1 and remainder 134.
        ++k_;
        idx_ = next_idx_;
        rem_ = next_rem_;
        next_rem_ = rem_ + step_num_;
        next_idx_ = idx_ + next_rem_ / step_den_;
        next_rem_ %= step_den_;
    }
    return frames;
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------------
// Encoding

Result<std::uint64_t> encode_stream(ByteReader& reader, ByteSink& out, std::uint32_t sample_rate,
                                    std::uint16_t channels) {
    if (sample_rate == 0 || channels == 0) return fail("Invalid archive audio format");
    const std::uint32_t rate = internal::encoder_rate(sample_rate);
    const int out_channels = channels == 1 ? 1 : 2;

    int err = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderDeleter> enc(
        opus_encoder_create(static_cast<opus_int32>(rate), out_channels, OPUS_APPLICATION_VOIP, &err));
    if (err != OPUS_OK || !enc) return fail(opus_strerror(err));
    if (int r = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(kBitrate)); r != OPUS_OK) return fail(opus_strerror(r));
    opus_int32 lookahead = 0;
    if (int r = opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&lookahead)); r != OPUS_OK)
        return fail(opus_strerror(r));
    const auto tail = static_cast<std::uint32_t>(std::max<opus_int32>(lookahead, 0));
    // Pre-skip is counted at 48 kHz whatever the encoder's rate: a look-ahead of 104 samples at
    // 16000 Hz becomes 312.
    const auto pre_skip = static_cast<std::uint16_t>(std::uint64_t{tail} * 48000 / rate);

    OggWriter ogg(out);
    KIV_TRY_VOID(ogg.header(opus_head(out_channels, pre_skip, sample_rate), true));
    KIV_TRY_VOID(ogg.header(opus_tags(), false));

    // A packet holds 20 ms: 960 samples at 48000 Hz, 160 at 8000 Hz. Granules advance by 960 in
    // both cases.
    const std::size_t frame_size = rate / 50;
    std::vector<std::int16_t> pcm(frame_size * static_cast<std::size_t>(out_channels));
    std::vector<std::uint8_t> pending(kMaxPacket);
    std::size_t pending_len = 0;
    std::uint64_t packets = 0;
    // Overwrites the pending packet, so the previous one must already have gone to the Ogg writer.
    const auto encode = [&]() -> Status {
        const opus_int32 n = opus_encode(enc.get(), pcm.data(), static_cast<int>(frame_size), pending.data(),
                                         kMaxPacket);
        if (n < 0) return fail(opus_strerror(n));
        pending_len = static_cast<std::size_t>(n);
        ++packets;
        return {};
    };
    const auto pending_span = [&] { return std::span<const std::uint8_t>(pending.data(), pending_len); };

    internal::Resampler resampler(sample_rate, channels, rate, out_channels, tail);
    for (;;) {
        // pull writes only the frames it has; without this, a short last frame would carry old
        // samples after its end.
        std::fill(pcm.begin(), pcm.end(), std::int16_t{0});
        KIV_TRY(const std::size_t n, resampler.pull(reader, pcm));
        // Counts the look-ahead tail too, which the pre-skip cancels on playback: one second at
        // 16000 Hz with a tail of 104 ends at 16104 × 3 = 48312, and 48312 - 312 leaves 48000.
        const auto final_granule = [&] {
            return static_cast<std::int64_t>(resampler.output_frames() * 48000 / rate);
        };
        // With no packet yet, which takes an empty input and a zero look-ahead, one silent frame
        // is encoded so that the stream still has an end packet.
        if (n == 0) {
            // The end falls on a frame boundary: the packet already encoded is the last one.
            if (packets == 0) KIV_TRY_VOID(encode());
            KIV_TRY_VOID(ogg.last_packet(pending_span(), final_granule()));
            break;
        }
        // packets still counts only up to the pending packet here, so the first one gets granule
        // 960.
        if (packets > 0) KIV_TRY_VOID(ogg.packet(pending_span(), static_cast<std::int64_t>(packets * 960)));
        KIV_TRY_VOID(encode());
        if (n < frame_size) {
            KIV_TRY_VOID(ogg.last_packet(pending_span(), final_granule()));
            break;
        }
    }
    // Uses the capture's channel count, not the encoded one, so that encode_file can compare it
    // with the file's sample count.
    return std::uint64_t{channels} * resampler.input_frames();
}

Result<std::uint64_t> encode_file(const std::filesystem::path& pcm_path, const std::filesystem::path& ogg_path,
                                  std::uint32_t sample_rate, std::uint16_t channels) {
    if (sample_rate == 0 || channels == 0) return fail("Invalid archive audio format");
    auto file = FileReader::open(pcm_path);
    if (!file) return fail(std::move(file.error()).context("Open PCM archive"));
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return fail(os_error(errno).context("Open PCM archive"));
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // Checked before the sink is created, so a bad length leaves an existing output file
    // untouched. A stereo file of 4002 bytes leaves 2 over and is refused.
    if (length % (2ull * channels) != 0) return fail("Incomplete PCM input frame");
    auto sink = FileSink::create(ogg_path);
    if (!sink) return fail(std::move(sink.error()).context("Create Ogg archive"));
    BufferedReader reader(*file);
    KIV_TRY(const std::uint64_t encoded, encode_stream(reader, *sink, sample_rate, channels));
    // Catches a file that grew or shrank after fstat. The output is already written by then;
    // recover_leftover removes it on failure.
    if (length / 2 != encoded) return fail("Archive sample count changed during encoding");
    return length / 2;
}

}  // namespace kiv::archive_encoder
