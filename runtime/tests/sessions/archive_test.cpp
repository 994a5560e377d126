// The recording archive: the writer thread, publication, cancellation and its failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <sys/resource.h>
#include <vector>

#include "archive.hpp"
#include "archive_recovery.hpp"
#include "codec/ogg_opus_reader.hpp"
#include "harness/runtime_process.hpp"
#include "harness/stderr_capture.hpp"
#include "support/error.hpp"
#include "uplink_codec.hpp"

namespace kiv::archive {
namespace {

namespace fs = std::filesystem;

// Drives the recording archive from start to end: a test starts a writer, pushes float samples
// into its tap, and then finalises, shuts down or simply drops the archive. Audio takes two ways
// to disk, a raw PCM16 copy and a live Ogg encoding, and the failure tests break one or both to
// see which of them gets published. File size limits imitate a full disk, and a flood of buffers
// overflows the queue. Results are judged by the returned status, the exact folder listing, the
// log and the decoded length.
std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<float> tone(std::size_t frames, std::uint32_t rate, float amp = 0.5f) {
    std::vector<float> v(frames);
    // At 16 kHz one period of the 440 Hz sine takes about 36 samples.
    for (std::size_t i = 0; i < frames; ++i) v[i] = amp * std::sin(2.0f * 3.14159265f * 440.0f * i / rate);
    return v;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration order is unspecified; sorting makes the listing comparable with a
    // literal.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ArchiveWriter, FinalizePublishesValidOggOfTheRightLengthAndRemovesTemporaries) {
    test::TempDir dir;
    auto a = start_archive_writer("s1", dir.path(), 16000, 1);
    ASSERT_TRUE(a) << a.error().full();
    EXPECT_EQ(a->pcm_path, fs::path(dir.path()) / "s1.pcm16.tmp");
    EXPECT_EQ(a->ogg_tmp_path(), fs::path(dir.path()) / "s1.ogg.tmp");
    auto samples = tone(16000, 16000);  // one second in ten buffers
    // The buffers reach the tap in order and without gaps: 10 times 1600 samples, 100 ms each.
    for (std::size_t i = 0; i < 10; ++i) a->tap.push(std::span(samples).subspan(i * 1600, 1600));
    // Finalising takes the archive over, so `a` must not be used after the move. The rate and
    // channel count repeat those given at the start.
    auto r = finalize_archive(std::move(*a), 16000, 1);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s1.ogg"});
    auto bytes = read_file(fs::path(dir.path()) / "s1.ogg");
    auto ogg = test::read_ogg_opus(bytes);
    ASSERT_TRUE(ogg.sync_ok);
    EXPECT_EQ(ogg.channels, 1);
    EXPECT_EQ(ogg.input_rate, 16000u);
    bool ok = false;
    auto decoded = test::decode_ogg_opus(ogg, 16000, ok);
    ASSERT_TRUE(ok);
    // Exact, although Opus works in fixed-size packets: pre-skip and end padding must have been
    // trimmed away.
    EXPECT_EQ(decoded.size(), 16000u);
    // The decoded audio is the tone: compare energy in the middle.
    double in_e = 0, out_e = 0;
    // A lossy codec doesn't return the same samples, so energies are compared instead. The middle
    // half, 4000 to 12000, keeps the start and end of the stream out of the sums.
    for (std::size_t i = 4000; i < 12000; ++i) {
        in_e += samples[i] * samples[i];
        out_e += decoded[i] * decoded[i];
    }
    EXPECT_NEAR(out_e / in_e, 1.0, 0.2);
}

TEST(ArchiveWriter, StoppedBeforeAnyAudioStillPublishesAValidFile) {
    test::TempDir dir;
    auto a = start_archive_writer("empty", dir.path(), 48000, 2);
    ASSERT_TRUE(a);
    ASSERT_TRUE(finalize_archive(std::move(*a), 48000, 2));
    auto ogg = test::read_ogg_opus(read_file(fs::path(dir.path()) / "empty.ogg"));
    ASSERT_TRUE(ogg.sync_ok);
    // In Ogg Opus the playable length is the final granule position minus the pre-skip, so equal
    // values mean a valid stream of zero samples.
    EXPECT_EQ(ogg.final_granule(), ogg.pre_skip);
}

// The cancel path: unlike finalising, shutdown discards the audio already pushed and publishes
// nothing. It takes an optional, so a session without an archive can pass nullopt.
TEST(ArchiveWriter, ShutdownLeavesNoFile) {
    test::TempDir dir;
    auto a = start_archive_writer("c1", dir.path(), 16000, 1);
    ASSERT_TRUE(a);
    auto samples = tone(3200, 16000);
    a->tap.push(samples);
    shutdown_archive(std::move(*a));
    EXPECT_TRUE(names_in(dir.path()).empty());
    shutdown_archive(std::nullopt);  // nothing to do
}

TEST(ArchiveWriter, DroppedArchiveKeepsItsRawCopyForRecoveryOnceEveryTapIsGone) {
    // A session record that went away without a stop or a cancel (a task destroyed at exit): the audio
    // stays as raw copy with its format note; without audio nothing stays.
    test::TempDir dir;
    {
        auto a = start_archive_writer("d1", dir.path(), 16000, 1);
        ASSERT_TRUE(a);
        a->tap.push(tone(1600, 16000));
        auto empty = start_archive_writer("d2", dir.path(), 16000, 1);
        ASSERT_TRUE(empty);
    }
    const std::vector<std::string> kept{"d1.pcm16.format.tmp", "d1.pcm16.tmp"};
    // Nothing here waits for the writers to finish, so the listing is polled, for up to 200 times
    // 10 ms, or 2 seconds. The check after the loop reports the final state if the time runs out.
    for (int i = 0; i < 200 && names_in(dir.path()) != kept; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(names_in(dir.path()), kept);
    // 1600 mono samples of 2 bytes each; the raw copy has no header.
    EXPECT_EQ(fs::file_size(fs::path(dir.path()) / "d1.pcm16.tmp"), 3200u);
    auto format = read_raw_format(fs::path(dir.path()) / "d1.pcm16.tmp");
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sample_rate, 16000u);
    EXPECT_EQ(format->channels, 1u);
}

TEST(ArchiveWriter, DirectoryThatCannotBeCreatedFailsWithItsPath) {
    test::TempDir dir;
    // A regular file as parent makes the creation fail for any user, root included.
    std::ofstream(fs::path(dir.path()) / "file") << "x";
    auto target = fs::path(dir.path()) / "file" / "recordings";
    auto a = start_archive_writer("x", target, 16000, 1);
    ASSERT_FALSE(a);
    // The outermost message names the folder; the chain must hold at least one more entry, the
    // underlying cause.
    EXPECT_EQ(a.error().message(), "Failed to create recordings directory " + target.string());
    EXPECT_GT(a.error().chain().size(), 1u);
}

TEST(ArchiveWriter, LiveEncodingFailureIsRepairedByReencodingTheRawCopy) {
    test::TempDir dir;
    // A directory in the way of the live Ogg file: live encoding fails; the writer removes the (empty)
    // directory, so the re-encoder can write its file.
    fs::create_directory(fs::path(dir.path()) / "r1.ogg.tmp");
    auto a = start_archive_writer("r1", dir.path(), 16000, 1);
    ASSERT_TRUE(a);
    auto samples = tone(8000, 16000);
    a->tap.push(samples);
    auto r = finalize_archive(std::move(*a), 16000, 1);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"r1.ogg"});
    auto ogg = test::read_ogg_opus(read_file(fs::path(dir.path()) / "r1.ogg"));
    bool ok = false;
    // All 8000 samples pushed are there, so the published file was encoded from the complete raw
    // copy and not from a broken live file.
    EXPECT_EQ(test::decode_ogg_opus(ogg, 16000, ok).size(), 8000u);
    EXPECT_TRUE(ok);
}

// Runs `body` with a file-size limit of `limit` bytes, which makes a write beyond it fail like a full disk.
template <typename F>
void with_file_size_limit(rlim_t limit, F body) {
    // By default SIGXFSZ ends the process. While it is ignored, the write fails with EFBIG
    // instead, whose text is the "File too large" that the tests expect.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered. Lowering the hard limit too would keep an unprivileged
    // process from raising it again afterwards.
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit applies to the whole process, the writer thread included. `body` has to contain
    // the finalise call as well, because pushed audio may still be waiting to be written when push
    // returns.
    body();
    // The limit goes back first and the handler second; the other way round, a late write could
    // still raise the signal with its old action in place.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
}

TEST(ArchiveWriter, RawWriteFailureWithNothingWrittenFailsFinalisationAndLeavesNoTemporary) {
    test::TempDir dir;
    auto a = start_archive_writer("w1", dir.path(), 16000, 1);
    ASSERT_TRUE(a);
    // Declared outside the lambda because with_file_size_limit returns nothing; the result comes
    // out through the captured reference.
    Status r;
    with_file_size_limit(1000, [&] {
        // A single buffer of 16000 samples is 32000 bytes, far beyond the 1000 allowed, so no
        // buffer reaches the raw copy whole and there is nothing to keep for a recovery.
        a->tap.push(tone(16000, 16000));
        r = finalize_archive(std::move(*a), 16000, 1);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "archive writer failed: File too large");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ArchiveWriter, RawWriteFailurePublishesTheWholeLiveFileWhenItCompleted) {
    // The raw copy stops at the limit after one second; the live file (far smaller) takes all three.
    test::TempDir dir;
    auto a = start_archive_writer("w2", dir.path(), 16000, 1);
    ASSERT_TRUE(a);
    test::StderrCapture log;
    Status r;
    auto samples = tone(48000, 16000);
    // Three seconds of raw audio need 96000 bytes, so the raw copy runs into the limit of 40000
    // part of the way through.
    with_file_size_limit(40000, [&] {
        for (std::size_t i = 0; i < 30; ++i) a->tap.push(std::span(samples).subspan(i * 1600, 1600));
        r = finalize_archive(std::move(*a), 16000, 1);
    });
    // Success, although the raw copy failed: the live file lost nothing, so the failure appears
    // only in the log line checked below.
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"w2.ogg"});
    auto ogg = test::read_ogg_opus(read_file(fs::path(dir.path()) / "w2.ogg"));
    bool ok = false;
    EXPECT_EQ(test::decode_ogg_opus(ogg, 16000, ok).size(), 48000u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(log.lines_with("published whole from the live encoding; its raw copy had failed: archive writer "
                             "failed: File too large")
                  .size(),
              1u)
        << log.text();
}

TEST(ArchiveWriter, RawWriteFailurePublishesWhatReachedTheDiskWhenTheLiveFileFailedToo) {
    // The raw copy stops after 0.2 s (cut back to whole frames); the live file fails at its last page;
    // the raw copy's 0.2 s are published.
    test::TempDir dir;
    auto a = start_archive_writer("w3", dir.path(), 16000, 1);
    ASSERT_TRUE(a);
    test::StderrCapture log;
    Status r;
    auto samples = tone(48000, 16000);
    // A buffer of 1600 samples takes 3200 bytes. Two of them, 6400 bytes, fit under 7000 and the
    // third does not, which leaves 3200 samples, or 200ms.
    with_file_size_limit(7000, [&] {
        for (std::size_t i = 0; i < 30; ++i) a->tap.push(std::span(samples).subspan(i * 1600, 1600));
        r = finalize_archive(std::move(*a), 16000, 1);
    });
    // An error and a published file at the same time: the status reports that audio was lost, and
    // the shortened recording is still there. A failed status therefore doesn't mean that the
    // folder is empty.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "archive writer failed: File too large");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"w3.ogg"});
    auto ogg = test::read_ogg_opus(read_file(fs::path(dir.path()) / "w3.ogg"));
    bool ok = false;
    EXPECT_EQ(test::decode_ogg_opus(ogg, 16000, ok).size(), 3200u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(log.lines_with("published with the 200ms of audio written before the disk failed: archive writer "
                             "failed: File too large")
                  .size(),
              1u)
        << log.text();
}

TEST(ArchiveWriter, RawWriteFailureKeepsTheWrittenAudioForRecoveryWhenNothingCanBePublished) {
    // No Ogg file fits under the limit, not even its headers: the 2.5 ms that reached the raw copy stay
    // with their format note, and the recovery at a later start publishes them.
    test::TempDir dir;
    auto a = start_archive_writer("w4", dir.path(), 16000, 1);
    ASSERT_TRUE(a);
    Status r;
    auto samples = tone(400, 16000);
    with_file_size_limit(100, [&] {
        // 40 samples are 80 bytes, or 2.5 ms at 16 kHz. The first buffer fits under the 100 bytes
        // and the second would reach 160, so 80 bytes stay on disk.
        for (std::size_t i = 0; i < 10; ++i) a->tap.push(std::span(samples).subspan(i * 40, 40));
        r = finalize_archive(std::move(*a), 16000, 1);
    });
    ASSERT_FALSE(r);
    const fs::path raw = fs::path(dir.path()) / "w4.pcm16.tmp";
    // The message carries the path and the length of the kept audio, as this is the case in which
    // the raw copy outlives the finalise call.
    EXPECT_EQ(r.error().full(), "archive writer failed: File too large; raw audio (2.5ms) kept in " + raw.string() +
                                    " for recovery at the next start");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"w4.pcm16.format.tmp", "w4.pcm16.tmp"}));
    EXPECT_EQ(fs::file_size(raw), 80u);

    // The limit is lifted again by now, so the recovery can write the Ogg file that did not fit
    // before.
    auto leftovers = scan_leftovers(dir.path());
    ASSERT_EQ(leftovers.size(), 1u);
    recover_leftover(leftovers[0]);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"w4.ogg"});
    auto ogg = test::read_ogg_opus(read_file(fs::path(dir.path()) / "w4.ogg"));
    bool ok = false;
    EXPECT_EQ(test::decode_ogg_opus(ogg, 16000, ok).size(), 40u);
    EXPECT_TRUE(ok);
}

TEST(ArchiveWriter, QueueOverflowKeepsWhatReachedTheWriterAndSaysHowMuchWasDropped) {
    test::TempDir dir;
    auto a = start_archive_writer("o1", dir.path(), 16000, 1);
    ASSERT_TRUE(a);
    // Far more buffers than the queue holds, faster than the writer can take them.
    std::vector<float> big(4800, 0.1f);
    std::size_t queued = 0;
    // The bound only keeps the loop finite should the queue never fill; the ASSERT below then
    // fails the test.
    for (int i = 0; i < 100000 && !a->tap.failed(); ++i) {
        a->tap.push(big);
        // Tested again after the push, so that the buffer which caused the overflow is not counted
        // as queued.
        if (!a->tap.failed()) ++queued;
    }
    ASSERT_TRUE(a->tap.failed());
    // Once overflowed, the archive takes no more audio: ten more buffers are only counted.
    for (int i = 0; i < 10; ++i) a->tap.push(big);
    // The buffer that overflowed the queue plus the ten after it. At 16 kHz 4800 samples last 0.3
    // s, so 11 buffers give the 3.3s in the error below.
    EXPECT_EQ(a->tap.dropped_samples(), 11u * 4800u);
    test::StderrCapture log;
    auto r = finalize_archive(std::move(*a), 16000, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Recording archive queue overflowed; 3.3s of audio after it was dropped");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"o1.ogg"});
    EXPECT_EQ(log.lines_with(" of audio written before the archive queue overflowed").size(), 1u) << log.text();
    auto ogg = test::read_ogg_opus(read_file(fs::path(dir.path()) / "o1.ogg"));
    bool ok = false;
    // What the queue accepted before the overflow must be published in full, down to the last
    // sample.
    EXPECT_EQ(test::decode_ogg_opus(ogg, 16000, ok).size(), queued * 4800);
    EXPECT_TRUE(ok);
}

TEST(ArchiveWriter, SampleConversionSaturatesAndMapsNanToZero) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // The scale is 32767 on both sides, so -1.0 gives -32767 and the value -32768 is not produced.
    // Fractions are cut towards zero: 0.5 * 32767 is 16383.5 and becomes 16383. NaN needs a rule
    // of its own, because converting it to an integer is undefined in C++.
    const Case cases[] = {{0.0f, 0},         {1.0f, 32767},     {-1.0f, -32767}, {2.5f, 32767},
                          {-7.0f, -32767},   {NAN, 0},          {INFINITY, 32767}, {-INFINITY, -32767},
                          {0.5f, 16383},     {-0.5f, -16383}};
    for (const auto& c : cases) EXPECT_EQ(uplink_codec::to_pcm16(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kiv::archive
