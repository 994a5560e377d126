/*
 * Finds raw recordings that were never published and turns them into finished Ogg files.
 * scan_leftovers lists a whole folder and scan_journal the folders named in a journal; both also
 * clear temporaries that have no raw copy. Each result goes to recover_leftover, which claims the
 * raw file, settles its format, trims it to whole frames, encodes it to a temporary and renames
 * that into place. The raw copy is deleted only after the rename, so an interrupted recovery can
 * be repeated.
 */
#include "archive_recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

#include "archive.hpp"
#include "archive_encoder.hpp"
#include "support/display.hpp"
#include "support/log.hpp"

namespace kiv::archive {

namespace fs = std::filesystem;

namespace {

// No suffix here is the ending of another, so a name matches at most one branch in scan_leftovers.
constexpr std::string_view kRawSuffix = ".pcm16.tmp";
constexpr std::string_view kOggTmpSuffix = ".ogg.tmp";
constexpr std::string_view kFormatSuffix = ".pcm16.format.tmp";

void remove_all_of(const Leftover& l, const fs::path& ogg_tmp) {
    remove_quietly(l.pcm_path);
    remove_quietly(format_path_for(l.pcm_path));
    remove_quietly(ogg_tmp);
}

// The name must end with the suffix, or the length would wrap; callers test ends_with first.
// "a1.ogg.tmp" gives "a1".
std::string stem_before(std::string_view name, std::string_view suffix) {
    return std::string(name.substr(0, name.size() - suffix.size()));
}

// Claims a leftover without waiting: nothing when its lock is held, or when it is gone or replaced
// meanwhile (published or recovered by another process).
std::optional<RecordingClaim> claim_leftover(const Leftover& l, int& open_error) {
    // Stays 0 when the file opened but was locked or replaced, which lets recover_leftover tell a
    // busy recording from an unreadable one.
    open_error = 0;
    int fd = ::open(l.pcm_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        open_error = errno;
        return std::nullopt;
    }
    RecordingClaim claim(fd, l.id, l.pcm_path, l.journal);
    // ENOLCK is let through, so recovery goes on without a lock where none can be granted; any
    // other failure skips the leftover.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK) return std::nullopt;
    // Compared only after the lock attempt, because the path may have changed between the open and
    // the lock.
    if (!same_file(fd, l.pcm_path)) return std::nullopt;
    return claim;
}

// The bytes 80 BB 00 00 give 48000.
std::uint32_t ogg_le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<Leftover> scan_leftovers(const fs::path& dir) {
    std::vector<Leftover> out;
    std::error_code ec;
    // Only a folder known to be absent returns silently; if the check itself fails, the iterator
    // below meets the error and it is logged.
    if (!fs::exists(dir, ec) && !ec) return out;
    std::vector<std::string> names;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    // A partial list is thrown away: a raw copy missing from it would make its Ogg temporary look
    // orphaned and get it deleted.
    if (ec) {
        log_line("recordings directory {} cannot be read: {}; recordings left by an earlier run are not recovered",
                 dir.string(), ec.message());
        return {};
    }
    // Recovery creates, renames and deletes files here, so a folder without write access is
    // refused before any work starts.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        log_line("recordings directory {} cannot be written: {}; recordings left by an earlier run are not recovered",
                 dir.string(), std::error_code(errno, std::generic_category()).message());
        return {};
    }
    auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    for (const auto& name : names) {
        if (name.ends_with(kRawSuffix)) {
            out.push_back(Leftover{stem_before(name, kRawSuffix), dir / name});
        } else if (name.ends_with(kOggTmpSuffix)) {
            // An Ogg temporary without its raw copy holds nothing that can be completed.
            if (!has(stem_before(name, kOggTmpSuffix) + std::string(kRawSuffix))) {
                remove_quietly(dir / name);
                log_line("removed leftover {}: no raw audio beside it", (dir / name).string());
            }
        } else if (name.ends_with(kFormatSuffix)) {
            if (!has(stem_before(name, kFormatSuffix) + std::string(kRawSuffix))) remove_quietly(dir / name);
        }
    }
    std::sort(out.begin(), out.end(), [](const Leftover& a, const Leftover& b) { return a.id < b.id; });
    return out;
}

std::vector<Leftover> scan_journal(const fs::path& journal, const fs::path& default_dir) {
    std::vector<Leftover> out;
    std::error_code ec;
    for (const JournalEntry& e : journal_entries(journal)) {
        // equivalent fails when a folder does not exist, so the normalised paths are compared as
        // well.
        if (fs::equivalent(e.dir, default_dir, ec) || e.dir.lexically_normal() == default_dir.lexically_normal())
            continue;  // the default folder is scanned whole
        const fs::path raw = e.dir / (e.id + std::string(kRawSuffix));
        if (fs::exists(raw, ec)) {
            // If exists reports an error instead of a plain no, neither branch runs and the
            // journal line stays for a later start.
            out.push_back(Leftover{e.id, raw, journal});
        } else if (!ec) {
            remove_quietly(e.dir / (e.id + std::string(kOggTmpSuffix)));
            remove_quietly(format_path_for(raw));
            // Removed after the files, so that a stop in between leaves the line to lead back to
            // them.
            journal_remove(journal, e.id);
        }
    }
    return out;
}

std::optional<RawFormat> read_ogg_format(const fs::path& ogg) {
    // Page 0: a 27-byte page header, its segment table, then the 19-byte identification header.
    unsigned char b[27 + 255 + 19] = {};
    std::FILE* f = std::fopen(ogg.c_str(), "rbe");
    if (!f) return std::nullopt;
    const std::size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    // Requires stream structure version 0 and the flag 0x02, which marks the first page of a
    // stream.
    if (n < 27 || std::memcmp(b, "OggS", 4) != 0 || b[4] != 0 || (b[5] & 0x02) == 0) return std::nullopt;
    const std::size_t segments = b[26];
    if (segments == 0 || n < 27 + segments + 19) return std::nullopt;
    // A packet's length is the sum of its lacing values up to the first below 255: a single 19
    // gives 19, while 255 then 10 gives 265.
    std::size_t packet = 0;
    for (std::size_t i = 0; i < segments; ++i) {
        packet += b[27 + i];
        if (b[27 + i] < 255) break;
    }
    const unsigned char* head = b + 27 + segments;
    if (packet < 19 || std::memcmp(head, "OpusHead", 8) != 0 || head[8] != 1) return std::nullopt;
    const unsigned channels = head[9];
    const std::uint32_t rate = ogg_le32(head + 12);
    // Only channel mapping family 0 is accepted, the one opus_head writes, and it allows one or
    // two channels.
    if (channels == 0 || channels > 2 || head[18] != 0 || rate == 0 || rate > 1'000'000) return std::nullopt;
    return RawFormat{rate, static_cast<std::uint16_t>(channels)};
}

void recover_leftover(const Leftover& l) {
    const auto started = std::chrono::steady_clock::now();
    const fs::path dir = l.pcm_path.parent_path();
    const fs::path final_path = dir / (l.id + ".ogg");
    const fs::path ogg_tmp = dir / (l.id + std::string(kOggTmpSuffix));
    int open_error = 0;
    // Held until the leftover is published or removed (then its journal line goes too).
    std::optional<RecordingClaim> claim = claim_leftover(l, open_error);
    // ENOENT is left to the silent return below, since the raw copy is already gone.
    if (!claim && open_error != 0 && open_error != ENOENT) {
        const std::string why = std::error_code(open_error, std::generic_category()).message();
        remove_all_of(l, ogg_tmp);
        log_line("removed leftover recording {}: it cannot be read: {}", l.id, why);
        // No claim exists on this path to take the journal line away, so it is removed here.
        if (!l.journal.empty()) journal_remove(l.journal, l.id);
        return;
    }
    if (!claim) return;
    std::error_code ec;
    // This is the state left by a run that stopped between the rename and the removal of the raw
    // copy; only the temporaries remain to be cleared.
    if (fs::exists(final_path, ec)) {
        remove_all_of(l, ogg_tmp);
        log_line("removed leftover raw audio of recording {}: {} is already published", l.id, final_path.string());
        return;
    }
    // Without its note (a recording of an earlier build), the Ogg temporary's header says the format.
    auto format = read_raw_format(l.pcm_path);
    // Must come before encode_file, which truncates this same temporary and its header.
    if (!format) format = read_ogg_format(ogg_tmp);
    if (!format) {
        remove_all_of(l, ogg_tmp);
        log_line("removed leftover recording {}: its audio format is unknown", l.id);
        return;
    }
    const std::uintmax_t size = fs::file_size(l.pcm_path, ec);
    const std::uintmax_t frame_bytes = 2u * format->channels;
    // A stereo file of 4002 bytes has 4000 whole ones. The cut below is needed because encode_file
    // refuses a partial frame.
    const std::uintmax_t whole = ec ? 0 : size - size % frame_bytes;
    if (whole == 0) {
        remove_all_of(l, ogg_tmp);
        log_line("removed leftover recording {}: it holds no audio", l.id);
        return;
    }
    // A write cut short by the crash leaves part of a frame at the end.
    if (whole != size) fs::resize_file(l.pcm_path, whole, ec);
    auto encoded = archive_encoder::encode_file(l.pcm_path, ogg_tmp, format->sample_rate, format->channels);
    if (encoded) {
        // Both names are in one folder, so the rename puts the complete file in place in one step.
        fs::rename(ogg_tmp, final_path, ec);
        if (ec) encoded = fail(Error(ec.message()).context("Publish recovered Ogg archive"));
    }
    if (!encoded) {
        // Kept for the next start, which tries again (the disk may be full now).
        remove_quietly(ogg_tmp);
        log_line("could not recover recording {}: {:#}; its raw audio stays in {}", l.id, encoded.error(),
                 l.pcm_path.string());
        return;
    }
    // The raw copy goes before its note; if the run stops between the two, a later scan finds the
    // note alone and removes it.
    remove_quietly(l.pcm_path);
    remove_quietly(format_path_for(l.pcm_path));
    // 4000 stereo bytes are 1000 frames, logged as 62.5 ms of audio at 16000 Hz.
    const std::uint64_t frames = whole / frame_bytes;
    log_line("recovered recording {}: {} of audio published as {} in {}", l.id,
             fmt_duration(std::chrono::nanoseconds(frames * 1'000'000'000ull / format->sample_rate)),
             final_path.string(), fmt_duration(std::chrono::steady_clock::now() - started));
}

}  // namespace kiv::archive
