#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_encoder.hpp"
#include "codec/ogg_opus_reader.hpp"

namespace kiv::archive_encoder {
namespace {

using test::OggOpusFile;
using test::read_ogg_opus;

// Serves bytes from memory, at most `chunk` per read.
class MemoryReader : public ByteReader {
public:
    explicit MemoryReader(std::span<const std::uint8_t> data, std::size_t chunk = SIZE_MAX) : data_(data), chunk_(chunk) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
        if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

// Serves `good` bytes of zeros, then fails.
class FailingReader : public ByteReader {
public:
    explicit FailingReader(std::size_t good) : good_(good) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (good_ == 0) return fail(Error("disk gone").context("archive source"));
        const std::size_t n = std::min(buf.size(), good_);
        std::memset(buf.data(), 0, n);
        good_ -= n;
        return n;
    }

private:
    std::size_t good_;
};

class VectorSink : public ByteSink {
public:
    Status write_all(std::span<const std::uint8_t> bytes) override {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> to_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> b;
    b.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        b.push_back(static_cast<std::uint8_t>(u & 0xff));
        b.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return b;
}

// Interleaved sine: channel c at `freq` × (1 + c / 2) Hz, amplitude `amp`.
std::vector<std::int16_t> sine(std::uint32_t rate, int channels, std::size_t frames, double freq = 440.0,
                               double amp = 16000.0) {
    std::vector<std::int16_t> s(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = static_cast<std::int16_t>(
                amp * std::sin(2.0 * M_PI * freq * (1.0 + c / 2.0) * static_cast<double>(i) / rate));
    return s;
}

int libopus_lookahead(std::uint32_t rate, int channels) {
    int err = 0;
    OpusEncoder* e = opus_encoder_create(static_cast<int>(rate), channels, OPUS_APPLICATION_VOIP, &err);
    EXPECT_EQ(err, OPUS_OK);
    opus_encoder_ctl(e, OPUS_SET_BITRATE(32000));
    opus_int32 la = 0;
    opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(&la));
    opus_encoder_destroy(e);
    return la;
}

struct Encoded {
    std::vector<std::uint8_t> bytes;
    std::uint64_t consumed = 0;
};

Encoded encode(const std::vector<std::int16_t>& samples, std::uint32_t rate, std::uint16_t channels) {
    const auto bytes = to_bytes(samples);
    MemoryReader reader(bytes);
    VectorSink sink;
    auto r = encode_stream(reader, sink, rate, channels);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
    return {std::move(sink.data), r.value_or(0)};
}

const std::vector<std::uint8_t> kTags = [] {
    std::vector<std::uint8_t> t{'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 11, 0, 0, 0};
    for (char c : std::string("kiv-runtime")) t.push_back(static_cast<std::uint8_t>(c));
    t.insert(t.end(), {0, 0, 0, 0});
    return t;
}();

// Checks the container rules every archive file follows; returns the number of audio packets.
std::size_t check_layout(const OggOpusFile& f) {
    EXPECT_TRUE(f.sync_ok);
    EXPECT_GE(f.pages.size(), 3u);
    if (f.pages.size() < 3) return 0;
    for (std::size_t i = 0; i < f.pages.size(); ++i) {
        const auto& p = f.pages[i];
        EXPECT_EQ(p.serial, 1u);
        EXPECT_EQ(p.sequence, static_cast<std::int64_t>(i));
        EXPECT_EQ((p.flags & 0x02) != 0, i == 0) << "page " << i;
        EXPECT_EQ((p.flags & 0x04) != 0, i + 1 == f.pages.size()) << "page " << i;
    }
    // Headers: one packet each, on a page of its own, granule 0.
    EXPECT_EQ(f.pages[0].packets_ending, 1);
    EXPECT_EQ(f.pages[0].granule, 0);
    EXPECT_EQ(f.pages[1].packets_ending, 1);
    EXPECT_EQ(f.pages[1].granule, 0);
    EXPECT_EQ(f.packets[0].data.size(), 19u);
    EXPECT_EQ(f.packets[1].data, kTags);
    EXPECT_EQ(f.gain, 0);
    EXPECT_EQ(f.mapping, 0);
    // Audio: a page's granule is that of the last packet ending on it, n × 960 for the n-th packet.
    std::int64_t ended = 0;
    for (std::size_t i = 2; i + 1 < f.pages.size(); ++i) {
        const auto& p = f.pages[i];
        ended += p.packets_ending;
        EXPECT_EQ(p.granule, p.packets_ending == 0 ? -1 : ended * 960) << "page " << i;
        EXPECT_EQ(p.segments, 255) << "audio pages are written only when full";
    }
    const std::size_t audio = f.packets.size() - 2;
    EXPECT_TRUE(f.packets.back().eos);
    // The final granule lies inside the last packet (RFC 7845 end trimming).
    EXPECT_LE(f.final_granule(), static_cast<std::int64_t>(audio) * 960);
    EXPECT_GT(f.final_granule(), static_cast<std::int64_t>(audio - 1) * 960);
    return audio;
}

struct FormatCase {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
};

class ArchiveFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ArchiveFormats, FileLayoutHeadersAndExactDuration) {
    const auto [rate, channels, frames] = GetParam();
    const auto samples = sine(rate, channels, frames);
    const Encoded e = encode(samples, rate, channels);
    EXPECT_EQ(e.consumed, std::uint64_t{channels} * frames);

    const OggOpusFile f = read_ogg_opus(e.bytes);
    const std::size_t audio = check_layout(f);
    const std::uint32_t enc_rate = internal::encoder_rate(rate);
    const int out_channels = channels == 1 ? 1 : 2;
    const int lookahead = libopus_lookahead(enc_rate, out_channels);
    EXPECT_EQ(f.channels, out_channels);
    EXPECT_EQ(f.pre_skip, lookahead * 48000 / static_cast<int>(enc_rate));
    EXPECT_EQ(f.input_rate, rate);

    const std::uint64_t limit = std::uint64_t{enc_rate} * frames / rate;  // output frames with audio
    EXPECT_EQ(f.final_granule() - f.pre_skip, static_cast<std::int64_t>(limit * 48000 / enc_rate));
    const std::uint64_t end = limit + static_cast<std::uint64_t>(lookahead);
    const std::uint64_t frame = enc_rate / 50;
    EXPECT_EQ(audio, (end + frame - 1) / frame);
    EXPECT_EQ(f.final_granule(), static_cast<std::int64_t>(end * 48000 / enc_rate));

    bool ok = false;
    const auto decoded = test::decode_ogg_opus(f, 48000, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(decoded.size() / static_cast<std::size_t>(out_channels),
              static_cast<std::size_t>(f.final_granule() - f.pre_skip));
}

INSTANTIATE_TEST_SUITE_P(Rates, ArchiveFormats,
                         ::testing::Values(FormatCase{16000, 1, 16000}, FormatCase{48000, 2, 24000},
                                           FormatCase{44100, 1, 54243}, FormatCase{44100, 2, 44100},
                                           FormatCase{22050, 1, 22057}, FormatCase{8000, 1, 8000},
                                           FormatCase{12000, 2, 1234}, FormatCase{24000, 1, 24000},
                                           FormatCase{96000, 1, 96001}, FormatCase{48000, 4, 4800},
                                           FormatCase{11025, 3, 5000}, FormatCase{16000, 1, 1},
                                           FormatCase{48000, 1, 960 * 3 - 312}));

TEST(ArchiveEncoder, EmptyInputGivesOneSilentPacketEndingAtPreSkip) {
    for (std::uint32_t rate : {16000u, 48000u, 44100u}) {
        const Encoded e = encode({}, rate, 1);
        EXPECT_EQ(e.consumed, 0u);
        const OggOpusFile f = read_ogg_opus(e.bytes);
        ASSERT_EQ(f.pages.size(), 3u);
        EXPECT_EQ(check_layout(f), 1u);
        EXPECT_EQ(f.final_granule(), f.pre_skip);
        EXPECT_GT(f.pre_skip, 0);
    }
}

TEST(ArchiveEncoder, FullAudioPagesHold255Packets) {
    const auto samples = sine(16000, 1, 16000 * 20, 300.0, 3000.0);
    const OggOpusFile f = read_ogg_opus(encode(samples, 16000, 1).bytes);
    check_layout(f);
    for (std::size_t i = 2; i < f.packets.size(); ++i) ASSERT_LT(f.packets[i].data.size(), 255u);
    ASSERT_GT(f.pages.size(), 5u);
    for (std::size_t i = 2; i + 1 < f.pages.size(); ++i) {
        EXPECT_EQ(f.pages[i].packets_ending, 255);
        EXPECT_EQ(f.pages[i].flags & 0x01, 0);
        EXPECT_EQ(f.pages[i].granule, static_cast<std::int64_t>(i - 1) * 255 * 960);
    }
}

// Normalised correlation at lag 0 of channel `c` of decoded 48 kHz audio with a sine.
double correlation(const std::vector<float>& x, int channels, int c, double freq, double amp, double& rms) {
    double sxy = 0, sxx = 0, syy = 0;
    const std::size_t n = x.size() / static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = x[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
        const double b = amp * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / 48000.0);
        sxy += a * b;
        sxx += a * a;
        syy += b * b;
    }
    rms = std::sqrt(sxx / static_cast<double>(n));
    return sxy / std::sqrt(sxx * syy);
}

TEST(ArchiveEncoder, DecodedAudioIsTheInputInTimeAndLevel) {
    // Pre-skip, resampling and channel layout all show in the zero-lag correlation with the input.
    for (const FormatCase fc : {FormatCase{48000, 1, 48000}, FormatCase{16000, 1, 16000},
                                FormatCase{44100, 1, 44100}, FormatCase{44100, 2, 44100},
                                FormatCase{22050, 2, 22050}}) {
        SCOPED_TRACE(testing::Message() << fc.rate << " Hz x" << fc.channels);
        const auto samples = sine(fc.rate, fc.channels, fc.frames);
        const OggOpusFile f = read_ogg_opus(encode(samples, fc.rate, fc.channels).bytes);
        bool ok = false;
        const auto decoded = test::decode_ogg_opus(f, 48000, ok);
        ASSERT_TRUE(ok);
        for (int c = 0; c < f.channels; ++c) {
            double rms = 0;
            const double corr = correlation(decoded, f.channels, c, 440.0 * (1.0 + c / 2.0), 16000.0 / 32768.0, rms);
            EXPECT_GT(corr, 0.95) << "channel " << c;
            EXPECT_NEAR(rms, 16000.0 / 32768.0 / std::sqrt(2.0), 0.1) << "channel " << c;
        }
    }
}

TEST(ArchiveEncoder, FourChannelsGiveStereoFromTheFirstTwo) {
    const std::size_t frames = 48000;
    auto samples = sine(48000, 4, frames);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-30000, 30000);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i * 4 + 1] = 0;  // right channel silent
        samples[i * 4 + 2] = static_cast<std::int16_t>(noise(rng));
        samples[i * 4 + 3] = static_cast<std::int16_t>(noise(rng));
    }
    const Encoded e = encode(samples, 48000, 4);
    EXPECT_EQ(e.consumed, 4 * frames);
    const OggOpusFile f = read_ogg_opus(e.bytes);
    ASSERT_EQ(f.channels, 2);
    bool ok = false;
    const auto decoded = test::decode_ogg_opus(f, 48000, ok);
    ASSERT_TRUE(ok);
    double rms = 0;
    EXPECT_GT(correlation(decoded, 2, 0, 440.0, 16000.0 / 32768.0, rms), 0.95);
    double right = 0;
    for (std::size_t i = 1; i < decoded.size(); i += 2) right += decoded[i] * decoded[i];
    EXPECT_LT(std::sqrt(right / static_cast<double>(decoded.size() / 2)), 0.05);
}

TEST(ArchiveEncoder, OutputDoesNotDependOnHowTheSourceDeliversBytes) {
    const auto bytes = to_bytes(sine(44100, 2, 20000));
    std::vector<std::vector<std::uint8_t>> outputs;
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{3}, std::size_t{4097}}) {
        MemoryReader inner(bytes, chunk);
        BufferedReader reader(inner, 1000);
        VectorSink sink;
        ASSERT_TRUE(encode_stream(reader, sink, 44100, 2).has_value());
        outputs.push_back(std::move(sink.data));
    }
    for (std::size_t i = 1; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], outputs[0]);
}

TEST(ArchiveEncoder, RefusesAnInvalidFormat) {
    const std::vector<std::uint8_t> none;
    for (auto [rate, channels] : {std::pair<std::uint32_t, std::uint16_t>{0, 1}, {16000, 0}}) {
        MemoryReader reader(none);
        VectorSink sink;
        auto r = encode_stream(reader, sink, rate, channels);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "Invalid archive audio format");
        EXPECT_TRUE(sink.data.empty());
        auto rf = encode_file("/nonexistent.pcm", "/nonexistent.ogg", rate, channels);
        ASSERT_FALSE(rf);
        EXPECT_EQ(rf.error().full(), "Invalid archive audio format");
    }
}

TEST(ArchiveEncoder, AFrameCutShortNamesWhereItWasCut) {
    struct Case {
        std::uint16_t channels;
        std::size_t bytes;
        const char* error;
    };
    for (const Case& c : {Case{1, 1, "Read PCM sample: unexpected end of input"},
                          Case{2, 1, "Read PCM sample: unexpected end of input"},
                          Case{2, 3, "Read PCM frame: unexpected end of input"},
                          Case{2, 4 * 100 + 1, "Read PCM sample: unexpected end of input"},
                          Case{2, 4 * 100 + 2, "Read PCM frame: unexpected end of input"},
                          Case{4, 8 * 7 + 5, "Read PCM frame: unexpected end of input"}}) {
        const std::vector<std::uint8_t> bytes(c.bytes, 0);
        MemoryReader reader(bytes, 1);
        VectorSink sink;
        auto r = encode_stream(reader, sink, 16000, c.channels);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), c.error) << c.channels << " channels, " << c.bytes << " bytes";
    }
}

TEST(ArchiveEncoder, AnErrorOfTheSourceIsPassedOnUnchanged) {
    for (std::size_t good : {std::size_t{0}, std::size_t{2}, std::size_t{4000}}) {
        FailingReader reader(good);
        VectorSink sink;
        auto r = encode_stream(reader, sink, 48000, 2);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "archive source: disk gone");
    }
}

TEST(ArchiveEncoder, ReadFrameAssemblesLittleEndianSamplesAcrossShortReads) {
    const std::vector<std::uint8_t> bytes{0x01, 0x00, 0xff, 0x7f, 0x00, 0x80, 0xfe, 0xff};
    MemoryReader reader(bytes, 1);
    std::array<std::int16_t, 2> frame{};
    ASSERT_EQ(read_frame(reader, frame).value(), FrameRead::Frame);
    EXPECT_EQ(frame[0], 1);
    EXPECT_EQ(frame[1], 32767);
    ASSERT_EQ(read_frame(reader, frame).value(), FrameRead::Frame);
    EXPECT_EQ(frame[0], -32768);
    EXPECT_EQ(frame[1], -2);
    EXPECT_EQ(read_frame(reader, frame).value(), FrameRead::End);
}

// --- re-encoding from a file --------------------------------------------------------------------

class ArchiveFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kiv-archive-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::uint8_t> slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::filesystem::path dir_;
};

TEST_F(ArchiveFiles, ReEncodingAFileGivesTheSameBytesAsTheLiveEncoder) {
    const auto samples = sine(44100, 2, 30000);
    const auto raw = to_bytes(samples);
    write(dir_ / "a.pcm16.tmp", raw);
    auto r = encode_file(dir_ / "a.pcm16.tmp", dir_ / "a.ogg.tmp", 44100, 2);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, raw.size() / 2);
    EXPECT_EQ(slurp(dir_ / "a.ogg.tmp"), encode(samples, 44100, 2).bytes);
}

TEST_F(ArchiveFiles, ReEncodingErrors) {
    auto missing = encode_file(dir_ / "missing.pcm", dir_ / "x.ogg", 16000, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "Open PCM archive: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x.ogg"));

    write(dir_ / "odd.pcm", std::vector<std::uint8_t>(6, 0));
    auto odd = encode_file(dir_ / "odd.pcm", dir_ / "odd.ogg", 16000, 2);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().full(), "Incomplete PCM input frame");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "odd.ogg"));

    write(dir_ / "ok.pcm", std::vector<std::uint8_t>(8, 0));
    auto no_dir = encode_file(dir_ / "ok.pcm", dir_ / "nope" / "ok.ogg", 16000, 2);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().full(), "Create Ogg archive: No such file or directory");
}

TEST_F(ArchiveFiles, ASourceThatGrowsWhileEncodingIsRefused) {
    // A FIFO reports length 0 but delivers samples: the count after encoding no longer matches.
    const auto fifo = dir_ / "grow.pcm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        const std::uint8_t bytes[8] = {1, 0, 2, 0, 3, 0, 4, 0};
        EXPECT_EQ(::write(fd, bytes, sizeof bytes), 8);
        ::close(fd);
    });
    auto r = encode_file(fifo, dir_ / "grow.ogg", 16000, 1);
    writer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Archive sample count changed during encoding");
}

// --- the resampler ------------------------------------------------------------------------------

std::vector<std::int16_t> pull_all(internal::Resampler& rs, ByteReader& reader, int channels, std::size_t chunk) {
    std::vector<std::int16_t> out;
    std::vector<std::int16_t> buf(chunk * static_cast<std::size_t>(channels));
    for (;;) {
        std::fill(buf.begin(), buf.end(), std::int16_t{12345});
        auto n = rs.pull(reader, buf);
        EXPECT_TRUE(n.has_value());
        if (!n) break;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size()), buf.begin(),
                   buf.begin() + static_cast<std::ptrdiff_t>(*n * static_cast<std::size_t>(channels)));
        if (*n < chunk) break;
    }
    return out;
}

std::vector<std::int16_t> resample(std::uint32_t in_rate, std::uint16_t in_ch, std::uint32_t out_rate, int out_ch,
                                   std::uint32_t tail, const std::vector<std::int16_t>& x, std::size_t chunk = 7) {
    const auto bytes = to_bytes(x);
    MemoryReader reader(bytes);
    internal::Resampler rs(in_rate, in_ch, out_rate, out_ch, tail);
    auto out = pull_all(rs, reader, out_ch, chunk);
    EXPECT_EQ(rs.input_frames(), x.size() / in_ch);
    return out;
}

TEST(ArchiveResampler, HandComputedCases) {
    using V = std::vector<std::int16_t>;
    // Same rate: a copy, then the tail of silence.
    EXPECT_EQ(resample(16000, 1, 16000, 1, 3, {1, 2, 3, -4, 5}), (V{1, 2, 3, -4, 5, 0, 0, 0}));
    // 44100 → 48000: k = 1 lies 0.91875 of the way from x0 to x1; k = 2 at x1 + 0.8375 (x2 − x1)
    // = −675.84, truncated toward zero; k = 3 at x2 + 0.75625 (x3 − x2) = 134.74.
    EXPECT_EQ(resample(44100, 1, 48000, 1, 2, {0, 1000, -1001, 500}), (V{0, 918, -675, 134, 0, 0}));
    // 96000 → 48000: every other frame, and nothing past floor(48000 × 5 / 96000) = 2 frames.
    EXPECT_EQ(resample(96000, 1, 48000, 1, 1, {10, 20, 30, 40, 50}), (V{10, 30, 0}));
    // Stereo out of three channels: the first two, untouched at the same rate.
    EXPECT_EQ(resample(8000, 3, 8000, 2, 1, {1, 2, 3, 4, 5, 6}), (V{1, 2, 4, 5, 0, 0}));
    // No input: only the tail.
    EXPECT_EQ(resample(44100, 2, 48000, 2, 2, {}), (V{0, 0, 0, 0}));
    // The last input frame stands in for its missing successor: 12 frames at 44100 give 13 output
    // frames; output 12 lies at 11.025, past the last frame.
    V x(12, 0);
    x[10] = -3000;
    x[11] = 1000;
    const V y = resample(44100, 1, 48000, 1, 0, x);
    ASSERT_EQ(y.size(), 13u);
    EXPECT_EQ(y[12], 1000);
}

// Straight from the definition: y(k) = x[i] + frac (x[i+1] − x[i]) with i = floor(k S / R).
std::vector<std::int16_t> reference(std::uint32_t s, int in_ch, std::uint32_t r, int out_ch, std::uint32_t tail,
                                    const std::vector<std::int16_t>& x) {
    const std::uint64_t n = x.size() / static_cast<std::size_t>(in_ch);
    const std::uint64_t limit = std::uint64_t{r} * n / s;
    std::vector<std::int16_t> y;
    for (std::uint64_t k = 0; k < limit + tail; ++k) {
        for (int c = 0; c < out_ch; ++c) {
            if (k >= limit) {
                y.push_back(0);
                continue;
            }
            const std::uint64_t i = k * s / r;
            const double frac = static_cast<double>(k * s - i * r) / r;
            const std::uint64_t j = i + 1 < n ? i + 1 : i;
            const double a = x[i * static_cast<std::uint64_t>(in_ch) + static_cast<std::uint64_t>(c)];
            const double b = x[j * static_cast<std::uint64_t>(in_ch) + static_cast<std::uint64_t>(c)];
            y.push_back(static_cast<std::int16_t>(std::trunc(a + frac * (b - a))));
        }
    }
    return y;
}

TEST(ArchiveResampler, MatchesTheDefinitionForAnyRatioAndChunking) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    struct Case {
        std::uint32_t in_rate;
        int in_ch;
        int out_ch;
    };
    for (const Case c : {Case{44100, 1, 1}, Case{44100, 2, 2}, Case{22050, 1, 1}, Case{11025, 3, 2},
                         Case{96000, 2, 2}, Case{88200, 1, 1}, Case{192000, 1, 1}, Case{32000, 2, 2},
                         Case{7, 1, 1}, Case{1000000, 1, 1}}) {
        for (std::size_t frames : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{999}}) {
            std::vector<std::int16_t> x(frames * static_cast<std::size_t>(c.in_ch));
            for (auto& v : x) v = static_cast<std::int16_t>(sample(rng));
            const auto expected = reference(c.in_rate, c.in_ch, 48000, c.out_ch, 312, x);
            for (std::size_t chunk : {std::size_t{1}, std::size_t{960}, std::size_t{100000}})
                EXPECT_EQ(resample(c.in_rate, static_cast<std::uint16_t>(c.in_ch), 48000, c.out_ch, 312, x, chunk),
                          expected)
                    << c.in_rate << " Hz, " << frames << " frames, chunk " << chunk;
        }
    }
}

}  // namespace
}  // namespace kiv::archive_encoder
