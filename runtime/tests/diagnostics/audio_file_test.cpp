// Decoding of recorded audio files: format by extension, WAV sample formats and headers, headerless PCM,
// Ogg Opus from hand-made streams, from the archive encoder and from opusenc, and the error texts.
#include <gtest/gtest.h>

#include <climits>

#include "archive_encoder.hpp"
#include "codec/ogg_opus_reader.hpp"
#include "diagnostics/audio_file.hpp"
#include "diagnostics/audio_fixtures.hpp"
#include "harness/runtime_process.hpp"
#include "support/process.hpp"

namespace kiv::diagnostics {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Each test writes its bytes into a temporary directory or keeps them in memory, decodes them, and
// compares rate, channels, sample values or the full error text. Tests that depend on the
// extension, the path or the text put around an error go through read_audio_file; the others hand
// bytes straight to the internal decoders. Decoded samples are interleaved floats, with integer
// formats scaled so that the most negative value is -1.0. GoogleTest builds a new fixture for each
// test, so file names need to be distinct only within one test.
class AudioFile : public ::testing::Test {
protected:
    // A second call with the same name replaces the earlier content, which lets a loop over cases
    // reuse one file name.
    std::filesystem::path file(const std::string& name, const Bytes& bytes) {
        std::filesystem::path p = std::filesystem::path(dir_.path()) / name;
        test::write_bytes(p, bytes);
        return p;
    }
    // Creates nothing, so it also serves for files that must be absent. The joined string has to
    // equal the path that file() builds, because the error texts are compared whole.
    std::string path_of(const std::string& name) const { return dir_.path() + "/" + name; }

    // One Ogg Opus stream: head, tags, then `audio` packets.
    static Bytes ogg_opus(const Bytes& head, const std::vector<Bytes>& audio, int serial = 7) {
        // The order matters: ogg_pages gives packets 0 and 1 granule position 0 and counts audio
        // from packet 2, so the first audio packet ends at 960 and the second at 1920.
        std::vector<Bytes> packets = {head, test::opus_tags()};
        packets.insert(packets.end(), audio.begin(), audio.end());
        return test::concat(test::ogg_pages(packets, serial));
    }

    test::TempDir dir_;
};

// Seconds to the first sample (of any channel) whose magnitude reaches `level`.
double onset_seconds(const DecodedAudio& a, float level) {
    // The index runs over interleaved samples, so the integer division turns it into a frame: in
    // stereo at 48000 Hz, index 9601 is frame 4800, or 0.1 s.
    for (std::size_t i = 0; i < a.samples.size(); ++i)
        if (std::fabs(a.samples[i]) >= level) return static_cast<double>(i / a.channels) / a.sample_rate;
    // No sample reached the level; -1 lies far outside the tolerance of the callers, so a silent
    // decode fails their check.
    return -1;
}

// 0.25 s of silence, then a 1 kHz tone at half scale until `seconds`.
std::vector<std::int16_t> silence_then_tone(std::uint32_t rate, double seconds) {
    std::vector<std::int16_t> v(static_cast<std::size_t>(rate * seconds), 0);
    // The tone is computed from time zero over the whole length and only its later part is copied.
    // At 16000 Hz the copy starts at sample 4000, after exactly 250 periods of 16 samples, so the
    // tone enters at a zero crossing without a click.
    const auto tone = test::sine16(1000, rate, v.size());
    for (std::size_t i = rate / 4; i < v.size(); ++i) v[i] = tone[i];
    return v;
}

TEST_F(AudioFile, TheExtensionPicksTheFormatInAnyLetterCase) {
    // One 960-sample packet with a pre-skip of 0, so all 960 samples must come out.
    const Bytes ogg = ogg_opus(test::opus_head(1, 0), test::opus_packets(std::vector<float>(960, 0.1f)));
    const Bytes wav = test::wav_bytes({}, test::pcm16_bytes({1, 2, 3}));
    const Bytes raw = {1, 0, 2, 0};
    struct Case {
        std::string name;
        // A reference, so the byte vectors must outlive the table; they are locals declared before
        // it.
        const Bytes& bytes;
        std::uint32_t rate;
        std::size_t samples;
    };
    // The expected rates have different origins: Opus decodes at 48000, the WAV rate comes from
    // its header, and headerless PCM is taken as 16000.
    const Case cases[] = {{"a.OGG", ogg, 48000, 960}, {"a.Opus", ogg, 48000, 960}, {"a.WaV", wav, 16000, 3},
                          {"a.RAW", raw, 16000, 2},   {"a.pcm", raw, 16000, 2}};
    for (const auto& c : cases) {
        auto r = read_audio_file(file(c.name, c.bytes));
        ASSERT_TRUE(r) << c.name << ": " << r.error().full();
        EXPECT_EQ(r->sample_rate, c.rate) << c.name;
        EXPECT_EQ(r->samples.size(), c.samples) << c.name;
    }
}

TEST_F(AudioFile, ErrorTextsNameTheFormatOrThePath) {
    struct Case {
        std::string name;
        std::string message;
    };
    // None of these files exists. The first three still report the format, so the extension is
    // judged before anything is opened; it is the part after the last dot, in lower case, and a
    // name without one gives '.'.
    const Case cases[] = {
        {"a.mp3", "Unsupported audio format '.mp3'. Use .ogg, .wav, or .pcm"},
        {"a.tar.Flac", "Unsupported audio format '.flac'. Use .ogg, .wav, or .pcm"},
        {"no_extension", "Unsupported audio format '.'. Use .ogg, .wav, or .pcm"},
        {"gone.ogg", "Failed to open " + path_of("gone.ogg") + ": No such file or directory"},
        {"gone.wav", "Failed to open WAV " + path_of("gone.wav") + ": No such file or directory"},
        {"gone.raw", "Failed to read " + path_of("gone.raw") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = read_audio_file(path_of(c.name));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().full(), c.message);
    }
}

TEST_F(AudioFile, StereoWavOfOneSecond) {
    std::vector<std::int16_t> v;
    // The right channel is the negated left one, so swapped or merged channels would show in the
    // values checked below.
    for (int i = 0; i < 44100; ++i) {
        v.push_back(static_cast<std::int16_t>(i % 1000));
        v.push_back(static_cast<std::int16_t>(-(i % 1000)));
    }
    auto r = read_audio_file(file("s.wav", test::wav_bytes({1, 2, 44100, 16}, test::pcm16_bytes(v))));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->samples.size(), 88200u);
    EXPECT_EQ(r->sample_rate, 44100u);
    EXPECT_EQ(r->channels, 2);
    // Frame 999 holds the pair 999 and -999 at indices 1998 and 1999. Division by a power of two
    // is exact here, so the floats can be compared for equality.
    EXPECT_EQ(r->samples[2 * 999], 999.0f / 32768.0f);
    EXPECT_EQ(r->samples[2 * 999 + 1], -999.0f / 32768.0f);
}

TEST_F(AudioFile, WavSampleFormats) {
    struct Case {
        std::string what;
        test::WavSpec spec;
        Bytes data;
        std::vector<float> expected;
    };
    // Writes the low `width` bytes of each word, lowest first: 0x7FFFFF at width 3 becomes FF FF
    // 7F.
    auto le = [](std::initializer_list<std::uint32_t> words, int width) {
        Bytes b;
        for (auto w : words)
            for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        return b;
    };
    // Signed integers divide by half their range, so the lowest value gives -1.0 and the highest
    // stays one step short of 1.0. 8-bit data is centred on 128 first: 255 becomes 127/128. Float
    // data passes unchanged, even -2.0, and the extensible form takes its kind from the
    // sub-format, 1 for integer and 3 for float.
    const Case cases[] = {
        {"8-bit is unsigned", {1, 1, 8000, 8}, {0, 128, 255}, {-1.0f, 0.0f, 127.0f / 128.0f}},
        {"16-bit", {1, 1, 8000, 16}, le({0x8000, 0x7FFF, 1}, 2), {-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f}},
        {"24-bit", {1, 1, 8000, 24}, le({0x7FFFFF, 0x800000, 0xFFFFFF}, 3),
         {8388607.0f / 8388608.0f, -1.0f, -1.0f / 8388608.0f}},
        {"32-bit integer", {1, 1, 8000, 32}, le({0x80000000u, 0x40000000u}, 4), {-1.0f, 0.5f}},
        {"32-bit float", {3, 1, 8000, 32}, le({std::bit_cast<std::uint32_t>(0.25f), std::bit_cast<std::uint32_t>(-2.0f)}, 4),
         {0.25f, -2.0f}},
        {"extensible integer", {0xFFFE, 1, 8000, 16, 1}, le({0x4000}, 2), {0.5f}},
        {"extensible float", {0xFFFE, 1, 8000, 32, 3}, le({std::bit_cast<std::uint32_t>(0.75f)}, 4), {0.75f}},
    };
    for (const auto& c : cases) {
        auto r = internal::decode_wav(test::wav_bytes(c.spec, c.data));
        ASSERT_TRUE(r) << c.what << ": " << r.error().full();
        EXPECT_EQ(r->samples, c.expected) << c.what;
        // Matters most for the 24-bit case, whose first sample is the largest positive value: it
        // must not round up to 1.0.
        EXPECT_LT(r->samples.front(), 1.0f) << c.what;
    }
}

TEST_F(AudioFile, WavDataSizeBeyondTheFileGivesOnlyWhatTheFileHolds) {
    // A streaming writer's open size: the samples are those present, not four billion bytes' worth.
    test::WavSpec open_ended{1, 1, 16000, 16};
    open_ended.data_size = 0xFFFFFFFF;
    auto r = internal::decode_wav(test::wav_bytes(open_ended, test::pcm16_bytes({100, 200, 300})));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->samples, (std::vector<float>{100 / 32768.0f, 200 / 32768.0f, 300 / 32768.0f}));

    // Half of the last sample present: it reads as 0.0.
    test::WavSpec cut{1, 1, 16000, 16};
    // The header claims 8 bytes, four samples, but only 7 follow.
    cut.data_size = 8;
    Bytes data = test::pcm16_bytes({100, 200, 300});
    // A nonzero byte makes the check sharp: completed with a zero high byte it would read as
    // 127/32768, not 0.0.
    data.push_back(0x7F);
    r = internal::decode_wav(test::wav_bytes(cut, data));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->samples, (std::vector<float>{100 / 32768.0f, 200 / 32768.0f, 300 / 32768.0f, 0.0f}));
}

TEST_F(AudioFile, WavHeaderErrors) {
    const Bytes pcm = test::pcm16_bytes({1, 2});
    Bytes no_data = test::wav_bytes({}, pcm);
    // Removes the samples and the 8 bytes of the data chunk's tag and size, so the file ends right
    // after the fmt chunk.
    no_data.resize(no_data.size() - pcm.size() - 8);
    struct Case {
        Bytes bytes;
        std::string message;
    };
    const Case cases[] = {
        {Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "not a RIFF WAVE file"},
        {test::wav_bytes({1, 1, 8000, 12}, pcm), "unsupported sample format: 12-bit integer"},
        {test::wav_bytes({3, 1, 8000, 64}, pcm), "unsupported sample format: 64-bit float"},
        {test::wav_bytes({2, 1, 8000, 16}, pcm), "unsupported WAV format tag 2"},
        {test::wav_bytes({1, 0, 8000, 16}, pcm), "the fmt chunk names no channels"},
        {no_data, "no data chunk"},
    };
    for (const auto& c : cases) {
        auto r = read_audio_file(file("bad.wav", c.bytes));
        ASSERT_FALSE(r) << c.message;
        // The decoder supplies only the reason; the prefix with the path appears because the case
        // goes through read_audio_file.
        EXPECT_EQ(r.error().full(), "Failed to open WAV " + path_of("bad.wav") + ": " + c.message);
    }
}

TEST_F(AudioFile, HeaderlessPcm) {
    // The first two bytes are 0x8000 in little-endian order, -32768, hence -1.0. The odd third
    // byte is dropped, unlike the half sample of a WAV file, which reads as 0.0.
    auto one = read_audio_file(file("three.pcm", Bytes{0x00, 0x80, 0x55}));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->samples, std::vector<float>{-1.0f});
    EXPECT_EQ(one->sample_rate, 16000u);
    EXPECT_EQ(one->channels, 1);
    auto two = internal::decode_raw_pcm(Bytes{0xFF, 0x7F, 0x01, 0x00});
    EXPECT_EQ(two.samples, (std::vector<float>{32767 / 32768.0f, 1 / 32768.0f}));
}

TEST_F(AudioFile, OggOpusPreSkipIsRemovedFromTheStart) {
    const auto packet = test::opus_packets(std::vector<float>(960, 0.2f));
    // Pre-skip counts frames at 48 kHz: 960 decoded less 312 leaves 648.
    auto r = internal::decode_ogg_opus(ogg_opus(test::opus_head(1, 312), packet));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->samples.size(), 960u - 312u);
    EXPECT_EQ(r->sample_rate, 48000u);
    EXPECT_EQ(r->channels, 1);

    // A stereo header decodes two channels; a pre-skip longer than the audio leaves the audio as it is.
    auto stereo = internal::decode_ogg_opus(ogg_opus(test::opus_head(2, 2000), packet));
    ASSERT_TRUE(stereo) << stereo.error().full();
    EXPECT_EQ(stereo->channels, 2);
    EXPECT_EQ(stereo->samples.size(), 2u * 960u);

    // A stream that ends after its two headers is a success with no samples, not an error.
    auto headers_only = internal::decode_ogg_opus(ogg_opus(test::opus_head(1, 312), {}));
    ASSERT_TRUE(headers_only);
    EXPECT_TRUE(headers_only->samples.empty());
}

TEST_F(AudioFile, OnlyTheFirstLogicalStreamIsDecoded) {
    const auto a = test::opus_packets(std::vector<float>(1920, 0.3f));
    const auto b = test::opus_packets(std::vector<float>(960 * 5, -0.3f));
    const auto pages_a = test::ogg_pages({test::opus_head(1, 100), test::opus_tags(), a[0], a[1]}, 1);
    // The second stream differs in channel count, sign and length, so any of its pages taken for
    // the first stream's would change the result.
    const auto pages_b = test::ogg_pages({test::opus_head(2, 0), test::opus_tags(), b[0], b[1], b[2], b[3], b[4]}, 2);
    std::vector<Bytes> interleaved;
    // Both head pages come first, as Ogg requires of multiplexed streams. The first stream has 4
    // pages and the second 7, so three foreign pages still follow after the first has ended.
    for (std::size_t i = 0; i < std::max(pages_a.size(), pages_b.size()); ++i) {
        if (i < pages_a.size()) interleaved.push_back(pages_a[i]);
        if (i < pages_b.size()) interleaved.push_back(pages_b[i]);
    }
    auto alone = internal::decode_ogg_opus(test::concat(pages_a));
    auto mixed = internal::decode_ogg_opus(test::concat(interleaved));
    ASSERT_TRUE(alone && mixed);
    EXPECT_EQ(mixed->channels, 1);
    // Two packets less the pre-skip: 1920 - 100 = 1820.
    EXPECT_EQ(mixed->samples.size(), 2u * 960u - 100u);
    EXPECT_EQ(mixed->samples, alone->samples);
}

TEST_F(AudioFile, OggErrors) {
    const auto audio = test::opus_packets(std::vector<float>(960 * 3, 0.2f));
    const Bytes good = ogg_opus(test::opus_head(1, 312), audio);
    Bytes damaged = good;
    damaged.back() ^= 0x5A;  // inside the last page's body: its checksum no longer matches
    Bytes cut = good;
    cut.resize(cut.size() - 5);
    Bytes vorbis = {0x01, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 1, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        std::string what;
        Bytes bytes;
        std::string message;
    };
    // A bad first page is reported with the "Failed to read OGG header" prefix, a bad later page
    // without it. In the damaged and cut files the earlier pages are intact, yet the whole decode
    // fails instead of returning the audio read so far. The short head has the right magic but
    // stops before the pre-skip field.
    const Case cases[] = {
        {"empty file", {}, "Empty OGG file"},
        {"not Ogg", Bytes(100, 'x'), "Failed to read OGG header: damaged Ogg page: capture pattern or checksum does not match"},
        {"Vorbis", test::concat(test::ogg_pages({vorbis}, 3)), "Not an Opus stream"},
        {"short head", test::concat(test::ogg_pages({Bytes{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1}}, 3)),
         "Not an Opus stream"},
        {"mapping family 1", ogg_opus(test::opus_head(2, 312, 1), audio),
         "Unsupported Opus channel mapping family 1 (only family 0, mono or stereo, is decoded)"},
        {"damaged page", damaged, "damaged Ogg page: capture pattern or checksum does not match"},
        {"cut short", cut, "Ogg page cut short at the end of the file"},
        {"undecodable packet", ogg_opus(test::opus_head(1, 0), {Bytes{0xFF, 0xFF, 0xFF}}),
         "Opus decode error: corrupted stream"},
    };
    for (const auto& c : cases) {
        auto r = internal::decode_ogg_opus(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().full(), c.message) << c.what;
    }
}

// The archive encoder's own files: the pre-skip in their header puts the audio back where it was.
TEST_F(AudioFile, ArchiveEncoderFileDecodesWithItsPreSkip) {
    const auto pcm = silence_then_tone(16000, 1.0);
    const auto raw = file("take.pcm16.tmp", test::pcm16_bytes(pcm));
    const auto ogg = std::filesystem::path(dir_.path()) / "take.ogg";
    ASSERT_TRUE(archive_encoder::encode_file(raw, ogg, 16000, 1));

    auto r = read_audio_file(ogg);
    ASSERT_TRUE(r) << r.error().full();
    std::ifstream in(ogg, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto parsed = test::read_ogg_opus(bytes);
    // With a pre-skip of zero the checks below could not tell whether it was applied.
    ASSERT_GT(parsed.pre_skip, 0);
    EXPECT_EQ(r->channels, 1);
    // The recording was made at 16000 Hz, but Opus is decoded at 48000, so the counts below are in
    // 48 kHz samples.
    EXPECT_EQ(r->sample_rate, 48000u);
    // The two header packets carry no audio and each other packet counts as 960 samples. Only the
    // start is trimmed; padding in the last packet stays.
    EXPECT_EQ(r->samples.size(), (parsed.packets.size() - 2) * 960 - static_cast<std::size_t>(parsed.pre_skip));
    // A missed pre-skip would move the onset by pre-skip / 48000 s (6.5 ms for 312).
    EXPECT_NEAR(onset_seconds(*r, 0.1f), 0.25, 0.002);
}

TEST_F(AudioFile, OpusencFileDecodesWithItsPreSkip) {
    const auto wav = file("tone.wav", test::wav_bytes({1, 1, 48000, 16}, test::pcm16_bytes(silence_then_tone(48000, 1.0))));
    const auto opus = std::filesystem::path(dir_.path()) / "tone.opus";
    auto run = process::run({{"opusenc", "--quiet", wav.string(), opus.string()}}, 30s);
    // Checks that the tool could be run at all; its exit status is checked separately, since a run
    // that happened can still have failed.
    ASSERT_TRUE(run) << "opusenc (package opus-tools) must be installed: " << run.error().message;
    ASSERT_TRUE(run->status.success());

    auto r = read_audio_file(opus);
    ASSERT_TRUE(r) << r.error().full();
    std::ifstream in(opus, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto parsed = test::read_ogg_opus(bytes);
    ASSERT_GT(parsed.pre_skip, 0);
    EXPECT_EQ(r->channels, 1);
    // Every packet of opusenc's 20 ms frames after the two headers, less the pre-skip.
    EXPECT_EQ(r->samples.size(), (parsed.packets.size() - 2) * 960 - static_cast<std::size_t>(parsed.pre_skip));
    // The tone's amplitude of 0.5 passes 0.1 within a small part of its first 1 ms period, so the
    // 2 ms tolerance is left for codec smearing and is still below the shift an unapplied
    // 312-sample pre-skip would cause.
    EXPECT_NEAR(onset_seconds(*r, 0.1f), 0.25, 0.002);
}

}  // namespace
}  // namespace kiv::diagnostics
