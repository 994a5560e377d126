// Recovery of recordings left behind by a crash: what each kind of leftover becomes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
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

// Checks what becomes of recording files that a crash left in a folder. The tests build leftovers
// by hand, or leave a recording running, then call a scan, which lists the recordings that still
// have raw audio, and hand the listed entry to the recovery, which publishes it, removes it or
// leaves it alone. The outcome is read from three places: the sorted folder listing, the captured
// stderr lines and the decoded Ogg file. Later tests cover where the audio format comes from (the
// note, or else the Ogg header) and the journal that points to recordings in other folders.
std::vector<std::string> sorted_names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before a test compares
    // them with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// `frames` frames of a quiet ramp as raw PCM16, plus `extra` stray bytes.
void write_raw(const fs::path& p, std::size_t frames, std::uint16_t channels, std::size_t extra = 0) {
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < frames * channels; ++i) {
        // Values run from 0 to 1990 in steps of 10 and start again after 200 samples, counted
        // across the interleaved channels.
        const auto v = static_cast<std::int16_t>((i % 200) * 10);
        // Low byte first, whatever the byte order of the host: 1990 is 0x07C6 and is written as C6
        // 07.
        out.put(static_cast<char>(v & 0xff)).put(static_cast<char>((v >> 8) & 0xff));
    }
    // In stereo a frame takes 4 bytes, so up to 3 stray bytes leave the number of whole frames
    // unchanged.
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
    // Durations in the log follow from frames / 48000: 24000 frames are 500ms and 4800 are 100ms.
    // The 3 stray bytes of "cut" are one short of a stereo frame, so they must show up neither in
    // the logged duration nor in the decoded length.
    const Case cases[] = {
        {"whole", 24000, true, true, 0, false, {"whole.ogg"}, "recovered recording whole: 500ms of audio published as ", 24000},
        {"cut", 4800, true, true, 3, false, {"cut.ogg"}, "recovered recording cut: 100ms of audio published as ", 4800},
        {"empty", 0, true, true, 0, false, {}, "removed leftover recording empty: it holds no audio", 0},
        {"nofmt", 4800, true, false, 0, false, {}, "removed leftover recording nofmt: its audio format is unknown", 0},
        {"done", 4800, true, true, 0, true, {"done.ogg"}, "removed leftover raw audio of recording done: ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so the exact listing at the end sees the files of one
        // recording only.
        test::TempDir dir;
        const fs::path raw = fs::path(dir.path()) / (std::string(c.name) + ".pcm16.tmp");
        // With 0 frames this still creates the file, so "empty" is a raw copy of zero bytes and
        // not a missing one.
        write_raw(raw, c.frames, 2, c.stray);
        if (c.format) {
            ASSERT_TRUE(write_raw_format(raw, RawFormat{48000, 2}));
        }
        // An Ogg temporary cut off by the crash, with only its header pages.
        std::ofstream(fs::path(dir.path()) / (std::string(c.name) + ".ogg.tmp")) << "OggS-partial";
        if (c.published_already) std::ofstream(fs::path(dir.path()) / (std::string(c.name) + ".ogg")) << "published";

        // Capturing starts before the scan, so the expected line is counted whether the scan or
        // the recovery writes it.
        test::StderrCapture log;
        auto leftovers = scan_leftovers(dir.path());
        // The raw copy, its note and the Ogg temporary share one id and must come back as a single
        // leftover. ASSERT, because the next lines index the vector.
        ASSERT_EQ(leftovers.size(), 1u);
        EXPECT_EQ(leftovers[0].id, c.name);
        recover_leftover(leftovers[0]);
        // An exact listing also proves that the raw copy, the note and the Ogg temporary are gone,
        // not just that the published file is there.
        EXPECT_EQ(sorted_names_in(dir.path()), c.after);
        EXPECT_EQ(log.lines_with(c.log).size(), 1u) << log.text();
        // Zero marks the cases without a newly encoded file; the "done.ogg" written above is plain
        // text and could not be decoded.
        if (c.decoded) {
            std::ifstream in(fs::path(dir.path()) / (std::string(c.name) + ".ogg"), std::ios::binary);
            std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
            auto ogg = test::read_ogg_opus(bytes);
            ASSERT_TRUE(ogg.sync_ok);
            EXPECT_EQ(ogg.channels, 2);
            EXPECT_EQ(ogg.input_rate, 48000u);
            bool ok = false;
            // The decoder returns interleaved samples, so the size is halved to get frames: 48000
            // values for the 24000 frames of "whole". The match is exact, so codec padding must
            // not lengthen the recording.
            EXPECT_EQ(test::decode_ogg_opus(ogg, 48000, ok).size() / 2, c.decoded);
            EXPECT_TRUE(ok);
        }
    }
}

// Without raw audio there is nothing to recover, so the scan itself deletes these temporaries and
// returns no entry; recover_leftover is not called here. A published file in the same folder must
// survive.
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

// Both paths give an empty result, but only the second is worth a log line: an absent folder is a
// normal state, while a path that exists and cannot be listed is reported.
TEST(ArchiveRecovery, AMissingDirectoryHoldsNothingAndAnUnreadableOneLogsOneLine) {
    test::TempDir dir;
    test::StderrCapture log;
    EXPECT_TRUE(scan_leftovers(fs::path(dir.path()) / "absent").empty());
    EXPECT_TRUE(log.text().empty()) << log.text();
    const fs::path file = fs::path(dir.path()) / "file";
    // A regular file stands in for the unreadable folder, which fails for any user; removed
    // permissions would not stop root.
    std::ofstream(file) << "x";
    EXPECT_TRUE(scan_leftovers(file).empty());
    // The match ends before the reason, whose wording comes from the system.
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
    // In turn: an empty note, rate 0, no channels, a missing newline, another tag and a rate that
    // is not a number. The newline matters because a note cut short could otherwise pass with a
    // wrong count, as 16 channels cut to 1 would.
    for (const char* text : {"", "pcm16le 0 1\n", "pcm16le 48000 0\n", "pcm16le 48000 1", "wav 48000 1\n", "pcm16le x 1\n"}) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the next line reads it.
        std::ofstream(format_path_for(raw), std::ios::trunc) << text;
        EXPECT_FALSE(read_raw_format(raw)) << text;
    }
}

// Page 0 of an Ogg Opus file as RFC 3533 and RFC 7845 lay it out (the checksum is left zero: the reader
// looks only at the layout), with the identification header's fields given.
std::string ogg_head_page(std::uint32_t rate, std::uint8_t channels, std::uint8_t flags = 0x02,
                          std::string magic = "OpusHead", std::uint8_t version = 1) {
    std::string p = "OggS";
    p.push_back(0);                                  // stream structure version
    p.push_back(static_cast<char>(flags));           // header type: beginning of stream
    p.append(8, '\0');                               // granule position
    // The explicit length is needed: the literal contains zero bytes, and without it append would
    // stop after the first byte and shift all later fields.
    p.append("\x01\0\0\0", 4);                      // serial number
    p.append(4, '\0');                               // page sequence number
    p.append(4, '\0');                               // checksum
    p.push_back(1);                                  // one segment
    // 8 bytes of magic, 1 version, 1 channels, 2 pre-skip, 4 rate, 2 gain and 1 mapping family
    // make 19. A different `magic` must therefore also have 8 characters.
    p.push_back(19);                                 // of 19 bytes
    p += magic;
    p.push_back(static_cast<char>(version));
    p.push_back(static_cast<char>(channels));
    // Little-endian: 0x0138 is 312.
    p.append("\x38\x01", 2);                         // pre-skip 312
    // Least significant byte first: 44100 is 0xAC44 and becomes 44 AC 00 00.
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((rate >> (8 * i)) & 0xff));
    p.append(2, '\0');                               // output gain
    p.push_back(0);                                  // channel mapping family
    return p;
}

TEST(ArchiveRecovery, TheOggHeaderGivesTheFormatOfALeftoverWithoutItsNote) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::pair<std::uint32_t, std::uint16_t>> format;
    };
    // Each refused page differs from a good one in a single respect, so a failure points at the
    // check concerned. The whole page has 47 bytes, 28 of page header and 19 of payload; cut to 40
    // it ends right after the pre-skip, so the rate is missing altogether.
    const Case cases[] = {
        {"stereo 44.1k", ogg_head_page(44100, 2), std::pair<std::uint32_t, std::uint16_t>{44100, 2}},
        {"mono 16k", ogg_head_page(16000, 1), std::pair<std::uint32_t, std::uint16_t>{16000, 1}},
        {"no beginning-of-stream flag", ogg_head_page(44100, 2, 0x00), std::nullopt},
        {"not an Opus stream", ogg_head_page(44100, 2, 0x02, "OpusTags"), std::nullopt},
        {"unknown version", ogg_head_page(44100, 2, 0x02, "OpusHead", 2), std::nullopt},
        {"no channels", ogg_head_page(44100, 0), std::nullopt},
        {"rate 0", ogg_head_page(0, 1), std::nullopt},
        {"cut short", ogg_head_page(44100, 2).substr(0, 40), std::nullopt},
        {"the crash left only a few bytes", "OggS-partial", std::nullopt},
    };
    test::TempDir dir;
    const fs::path ogg = fs::path(dir.path()) / "x.ogg.tmp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(ogg, std::ios::binary | std::ios::trunc) << c.bytes;
        auto f = read_ogg_format(ogg);
        // Must stop the test on a mismatch, since the lines below dereference both optionals after
        // testing only `f`.
        ASSERT_EQ(f.has_value(), c.format.has_value());
        if (f) {
            EXPECT_EQ(f->sample_rate, c.format->first);
            EXPECT_EQ(f->channels, c.format->second);
        }
    }
    // A missing file gives the same empty result as an unusable header.
    EXPECT_FALSE(read_ogg_format(fs::path(dir.path()) / "absent.ogg.tmp"));

    // A raw copy of 44.1 kHz stereo without its note is published at that format.
    const fs::path raw = fs::path(dir.path()) / "old.pcm16.tmp";
    // 44100 stereo frames are one second, the "1s" expected in the log. No note is written, so the
    // format can come only from the Ogg temporary created next.
    write_raw(raw, 44100, 2);
    std::ofstream(fs::path(dir.path()) / "old.ogg.tmp", std::ios::binary) << ogg_head_page(44100, 2);
    // The file of the loop above would be one more temporary for the scan to deal with; without it
    // the folder holds just the recording "old".
    fs::remove(ogg);
    test::StderrCapture log;
    auto leftovers = scan_leftovers(dir.path());
    ASSERT_EQ(leftovers.size(), 1u);
    recover_leftover(leftovers[0]);
    EXPECT_EQ(sorted_names_in(dir.path()), std::vector<std::string>{"old.ogg"});
    EXPECT_EQ(log.lines_with("recovered recording old: 1s of audio published as ").size(), 1u) << log.text();
    std::ifstream in(fs::path(dir.path()) / "old.ogg", std::ios::binary);
    auto decoded = test::read_ogg_opus(std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in), {}});
    EXPECT_EQ(decoded.channels, 2);
    // Opus has no 44.1 kHz mode, so this is the original rate recorded in the header, not the rate
    // of the coded audio.
    EXPECT_EQ(decoded.input_rate, 44100u);
}

TEST(ArchiveRecovery, ALiveRecordingIsLeftAloneUntilItIsPublished) {
    test::TempDir dir;
    // The archive stays open in `a` during the scan and the recovery below; that is what sets it
    // apart from the leftovers of a crash.
    auto a = start_archive_writer("live", dir.path(), 16000, 1);
    ASSERT_TRUE(a) << a.error().full();
    std::vector<float> samples(1600, 0.25f);
    for (int i = 0; i < 10; ++i) a->tap.push(samples);
    const auto raw = fs::path(dir.path()) / "live.pcm16.tmp";
    ASSERT_TRUE(fs::exists(raw));

    test::StderrCapture log;
    auto leftovers = scan_leftovers(dir.path());
    // The scan does list a live recording. It is recover_leftover that has to notice the running
    // writer and return without touching a file or logging.
    ASSERT_EQ(leftovers.size(), 1u);
    recover_leftover(leftovers[0]);
    EXPECT_TRUE(fs::exists(raw));
    EXPECT_TRUE(fs::exists(format_path_for(raw)));
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "live.ogg"));
    EXPECT_TRUE(log.text().empty()) << log.text();

    // Finalising after the recovery attempt shows that the attempt did not disturb the writer.
    ASSERT_TRUE(finalize_archive(std::move(*a), 16000, 1));
    EXPECT_EQ(sorted_names_in(dir.path()), std::vector<std::string>{"live.ogg"});
}

TEST(ArchiveRecovery, TheJournalNamesTheLiveRecordingsOfOtherFoldersUntilTheyArePublished) {
    test::TempDir data, elsewhere;
    const fs::path journal = journal_path(data.path());
    const fs::path defaults = fs::path(data.path()) / "recordings";
    // Passing the journal makes the start add the recording's line, which is why "away" comes
    // first in the entries below without a journal_add.
    auto a = start_archive_writer("away", elsewhere.path(), 16000, 1, journal);
    ASSERT_TRUE(a) << a.error().full();
    std::vector<float> samples(1600, 0.25f);
    for (int i = 0; i < 10; ++i) a->tap.push(samples);
    // Lines of a recording in the default folder and of one whose files are gone.
    journal_add(journal, JournalEntry{"home", defaults});
    journal_add(journal, JournalEntry{"gone", elsewhere.path()});
    std::ofstream(fs::path(elsewhere.path()) / "gone.pcm16.format.tmp") << "pcm16le 16000 1\n";
    std::ofstream(fs::path(elsewhere.path()) / "other.pcm16.tmp") << "not in the journal";
    // Entries come back in the order in which they were added.
    EXPECT_EQ(journal_entries(journal),
              (std::vector<JournalEntry>{{"away", elsewhere.path()}, {"home", defaults}, {"gone", elsewhere.path()}}));

    // Three lines, three outcomes: "away" has raw audio and is returned, "home" lies in the
    // default folder and is passed over with its line kept, and "gone" has no raw audio and loses
    // its line.
    auto leftovers = scan_journal(journal, defaults);
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(leftovers[0].id, "away");
    EXPECT_EQ(journal_entries(journal), (std::vector<JournalEntry>{{"away", elsewhere.path()}, {"home", defaults}}));
    recover_leftover(leftovers[0]);  // live: skipped
    EXPECT_TRUE(fs::exists(leftovers[0].pcm_path));

    ASSERT_TRUE(finalize_archive(std::move(*a), 16000, 1));
    // Publication removes the recording's own line and leaves the others.
    EXPECT_EQ(journal_entries(journal), (std::vector<JournalEntry>{{"home", defaults}}));
    // The orphaned note of "gone" has been removed, while "other.pcm16.tmp" stays: a folder
    // reached through the journal is not searched for recordings the journal doesn't name.
    EXPECT_EQ(sorted_names_in(elsewhere.path()), (std::vector<std::string>{"away.ogg", "other.pcm16.tmp"}));
}

// The journal counterpart of a crash: no writer runs, so the leftover is published in its own
// folder, and recovering it also drops its journal line, or a later start would look for it again.
TEST(ArchiveRecovery, AJournalLeftoverIsRecoveredAndItsLineDropped) {
    test::TempDir data, elsewhere;
    const fs::path journal = journal_path(data.path());
    const fs::path raw = fs::path(elsewhere.path()) / "crashed.pcm16.tmp";
    write_raw(raw, 4800, 2);
    ASSERT_TRUE(write_raw_format(raw, RawFormat{48000, 2}));
    journal_add(journal, JournalEntry{"crashed", elsewhere.path()});
    test::StderrCapture log;
    auto leftovers = scan_journal(journal, fs::path(data.path()) / "recordings");
    ASSERT_EQ(leftovers.size(), 1u);
    recover_leftover(leftovers[0]);
    EXPECT_EQ(sorted_names_in(elsewhere.path()), std::vector<std::string>{"crashed.ogg"});
    EXPECT_TRUE(journal_entries(journal).empty());
    EXPECT_EQ(log.lines_with("recovered recording crashed: 100ms of audio published as ").size(), 1u) << log.text();
}

}  // namespace
}  // namespace kiv::archive
