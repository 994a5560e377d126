// Recovery of recordings left behind by a crash: what each kind of leftover becomes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive.hpp"
#include "archive_recovery.hpp"
#include "codec/ogg_opus_reader.hpp"
#include "harness/runtime_process.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::archive {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted_names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// `frames` frames of a quiet ramp as raw PCM16, plus `extra` stray bytes.
void write_raw(const fs::path& p, std::size_t frames, std::uint16_t channels, std::size_t extra = 0) {
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < frames * channels; ++i) {
        const auto v = static_cast<std::int16_t>((i % 200) * 10);
        out.put(static_cast<char>(v & 0xff)).put(static_cast<char>((v >> 8) & 0xff));
    }
    for (std::size_t i = 0; i < extra; ++i) out.put('x');
}

TEST(ArchiveRecovery, EachLeftoverBecomesAPublishedRecordingOrIsRemoved) {
    struct Case {
        const char* name;
        std::size_t frames;       // raw audio frames; 0 with `raw` false: no raw file
        bool raw;
        bool format;              // a format note beside it
        std::size_t stray;        // bytes of a frame cut short at the end
        bool published_already;   // "<id>.ogg" exists
        std::vector<std::string> after;
        const char* log;          // a log line that contains this
        std::uint64_t decoded;    // samples of the recovered file at 48 kHz stereo input's own rate
    };
    const Case cases[] = {
        {"whole", 24000, true, true, 0, false, {"whole.ogg"}, "recovered recording whole: 500ms of audio published as ", 24000},
        {"cut", 4800, true, true, 3, false, {"cut.ogg"}, "recovered recording cut: 100ms of audio published as ", 4800},
        {"empty", 0, true, true, 0, false, {}, "removed leftover recording empty: it holds no audio", 0},
        {"nofmt", 4800, true, false, 0, false, {}, "removed leftover recording nofmt: its audio format is unknown", 0},
        {"done", 4800, true, true, 0, true, {"done.ogg"}, "removed leftover raw audio of recording done: ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path raw = fs::path(dir.path()) / (std::string(c.name) + ".pcm16.tmp");
        write_raw(raw, c.frames, 2, c.stray);
        if (c.format) {
            ASSERT_TRUE(write_raw_format(raw, RawFormat{48000, 2}));
        }
        // An Ogg temporary cut off by the crash, with only its header pages.
        std::ofstream(fs::path(dir.path()) / (std::string(c.name) + ".ogg.tmp")) << "OggS-partial";
        if (c.published_already) std::ofstream(fs::path(dir.path()) / (std::string(c.name) + ".ogg")) << "published";

        test::StderrCapture log;
        auto leftovers = scan_leftovers(dir.path());
        ASSERT_EQ(leftovers.size(), 1u);
        EXPECT_EQ(leftovers[0].id, c.name);
        recover_leftover(leftovers[0]);
        EXPECT_EQ(sorted_names_in(dir.path()), c.after);
        EXPECT_EQ(log.lines_with(c.log).size(), 1u) << log.text();
        if (c.decoded) {
            std::ifstream in(fs::path(dir.path()) / (std::string(c.name) + ".ogg"), std::ios::binary);
            std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
            auto ogg = test::read_ogg_opus(bytes);
            ASSERT_TRUE(ogg.sync_ok);
            EXPECT_EQ(ogg.channels, 2);
            EXPECT_EQ(ogg.input_rate, 48000u);
            bool ok = false;
            EXPECT_EQ(test::decode_ogg_opus(ogg, 48000, ok).size() / 2, c.decoded);
            EXPECT_TRUE(ok);
        }
    }
}

TEST(ArchiveRecovery, TemporariesWithoutRawAudioAreRemovedByTheScan) {
    test::TempDir dir;
    std::ofstream(fs::path(dir.path()) / "a.ogg.tmp") << "OggS";
    std::ofstream(fs::path(dir.path()) / "b.pcm16.format.tmp") << "pcm16le 16000 1\n";
    std::ofstream(fs::path(dir.path()) / "c.ogg") << "a published recording stays";
    test::StderrCapture log;
    EXPECT_TRUE(scan_leftovers(dir.path()).empty());
    EXPECT_EQ(sorted_names_in(dir.path()), std::vector<std::string>{"c.ogg"});
    EXPECT_EQ(log.lines_with("a.ogg.tmp: no raw audio beside it").size(), 1u) << log.text();
}

TEST(ArchiveRecovery, AMissingDirectoryHoldsNothingAndAnUnreadableOneLogsOneLine) {
    test::TempDir dir;
    test::StderrCapture log;
    EXPECT_TRUE(scan_leftovers(fs::path(dir.path()) / "absent").empty());
    EXPECT_TRUE(log.text().empty()) << log.text();
    const fs::path file = fs::path(dir.path()) / "file";
    std::ofstream(file) << "x";
    EXPECT_TRUE(scan_leftovers(file).empty());
    EXPECT_EQ(log.lines_with("recordings directory " + file.string() + " cannot be read: ").size(), 1u) << log.text();
}

TEST(ArchiveRecovery, TheFormatNoteReadsBackAndRefusesWhatItDidNotWrite) {
    test::TempDir dir;
    const fs::path raw = fs::path(dir.path()) / "f.pcm16.tmp";
    EXPECT_EQ(format_path_for(raw), fs::path(dir.path()) / "f.pcm16.format.tmp");
    ASSERT_TRUE(write_raw_format(raw, RawFormat{44100, 6}));
    auto f = read_raw_format(raw);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sample_rate, 44100u);
    EXPECT_EQ(f->channels, 6u);
    for (const char* text : {"", "pcm16le 0 1\n", "pcm16le 48000 0\n", "pcm16le 48000 1", "wav 48000 1\n", "pcm16le x 1\n"}) {
        std::ofstream(format_path_for(raw), std::ios::trunc) << text;
        EXPECT_FALSE(read_raw_format(raw)) << text;
    }
}

}  // namespace
}  // namespace kiv::archive
