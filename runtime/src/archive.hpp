// Recording archive of a dictation session: the capture hands its samples to a per-session writer thread
// without waiting; the writer keeps a raw 16-bit copy in "<id>.pcm16.tmp" and encodes Ogg Opus live into
// "<id>.ogg.tmp". Finalising publishes "<id>.ogg" (re-encoding the raw copy when live encoding failed);
// shutting down deletes both temporary files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/error.hpp"
#include "support/sync.hpp"

namespace kiv::archive {

inline constexpr std::size_t kQueueCapacity = 256;

struct SamplesCommand {
    std::vector<float> samples;
};
struct FinishCommand {};
struct CancelCommand {};
using ArchiveCommand = std::variant<SamplesCommand, FinishCommand, CancelCommand>;

// The producer side of the writer queue; cheap to copy, every copy shares the two flags.
class ArchiveTap {
public:
    ArchiveTap(rt::mpsc::Sender<ArchiveCommand> sender);

    // From a capture callback: never waits. Copies the buffer into the queue; a full or closed queue
    // drops it and marks the archive failed (one warning line per archive), after which the archive takes
    // no more audio and only counts what it drops.
    void push(std::span<const float> samples);

    bool failed() const { return failed_->load(std::memory_order_acquire); }
    // Samples dropped since the queue overflowed or closed.
    std::uint64_t dropped_samples() const { return dropped_->load(std::memory_order_acquire); }

    rt::mpsc::Sender<ArchiveCommand>& sender() { return sender_; }

private:
    rt::mpsc::Sender<ArchiveCommand> sender_;
    std::shared_ptr<std::atomic<bool>> failed_;
    std::shared_ptr<std::atomic<bool>> warned_;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// What the writer thread returns.
struct ArchiveResult {
    std::optional<std::string> write_error;  // "archive writer failed: <os error>"
    std::uint64_t samples_written = 0;
    bool cancelled = false;
    bool live_encoded = false;
};

// The claim of a live recording on its files: an exclusive lock on its raw copy, taken when the raw copy
// is created (before any other file of the recording) and held until the recording is published or
// deleted, so start-up recovery, in this process or another, never takes it for a leftover. When the
// recording lies outside the default folder, its line in the journal of such folders goes with the raw
// copy (it stays while the raw copy does, for the recovery at the next start). Move-only.
class RecordingClaim {
public:
    RecordingClaim() = default;
    RecordingClaim(int fd, std::string id, std::filesystem::path pcm_path, std::filesystem::path journal);
    RecordingClaim(RecordingClaim&& o) noexcept;
    RecordingClaim& operator=(RecordingClaim&& o) noexcept;
    ~RecordingClaim();
    // Ends the claim now (as the destructor does).
    void release();

private:
    int fd_ = -1;
    std::string id_;
    std::filesystem::path pcm_path_;
    std::filesystem::path journal_;  // empty: the recording is in the default folder
};

// A session's handle on its archive, consumed by `finalize_archive` or `shutdown_archive`. Dropping it
// instead leaves the writer to see its queue close (once every tap is gone): the session was abandoned,
// so its raw copy stays for the recovery at the next start (the Ogg temporary goes).
struct ActiveArchive {
    ArchiveTap tap;
    std::filesystem::path pcm_path;
    std::filesystem::path final_path;
    std::thread writer;
    std::future<ArchiveResult> result;
    RecordingClaim claim;

    ActiveArchive(ArchiveTap tap, std::filesystem::path pcm_path, std::filesystem::path final_path,
                  std::thread writer, std::future<ArchiveResult> result);
    ActiveArchive(ActiveArchive&&) noexcept = default;
    ActiveArchive& operator=(ActiveArchive&&) = delete;
    ~ActiveArchive();

    // "<final>.tmp": the final name with its extension "ogg" replaced by "ogg.tmp".
    std::filesystem::path ogg_tmp_path() const;
};

// Creates the directory (with parents) and the raw temporary file, and starts the writer thread. With
// `journal`, the recording is noted there (its folder is not the default one) until it is published or
// deleted.
Result<ActiveArchive> start_archive_writer(const std::string& session_id, const std::filesystem::path& dir,
                                           std::uint32_t sample_rate, std::uint16_t channels,
                                           const std::filesystem::path& journal = {});

// Finishes the archive and publishes "<id>.ogg". Blocking. After a failed write to the raw copy (a full
// disk) the live file is published when it is complete, else what the raw copy holds; after a queue
// overflow (a stalled disk) what reached the writer before it is published the same way, and the error
// says how much audio was dropped. When nothing can be published the raw copy stays for the recovery
// at the next start and the error says so.
Status finalize_archive(ActiveArchive archive, std::uint32_t sample_rate, std::uint16_t channels);

// Cancels the archive: nothing is published, both temporary files are deleted. Blocking; nothing to do
// without an archive.
void shutdown_archive(std::optional<ActiveArchive> archive);

// The format of a raw copy, noted beside it ("<id>.pcm16.format.tmp") when the recording starts, so a
// raw copy left behind by a crash or a forced exit can be encoded later.
struct RawFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};
std::filesystem::path format_path_for(const std::filesystem::path& pcm_path);
// Whether `path` names the file open as `fd`.
bool same_file(int fd, const std::filesystem::path& path);
// Removes a file if it is there; a failure leaves it as it is.
void remove_quietly(const std::filesystem::path& p);
Status write_raw_format(const std::filesystem::path& pcm_path, RawFormat format);
// Nothing when the note is missing or unreadable.
std::optional<RawFormat> read_raw_format(const std::filesystem::path& pcm_path);

// The journal of live recordings outside the default folder ("live-recordings.journal" in the data
// directory): one JSON line {"dir":…,"id":…} per recording. Every change holds the journal's own lock,
// so runtimes sharing the data directory do not lose each other's lines. Failures are logged and leave
// the journal as it was.
struct JournalEntry {
    std::string id;
    std::filesystem::path dir;
    bool operator==(const JournalEntry&) const = default;
};
std::filesystem::path journal_path(const std::filesystem::path& data_root);
void journal_add(const std::filesystem::path& journal, const JournalEntry& entry);
void journal_remove(const std::filesystem::path& journal, const std::string& id);
// The entries, in the order they were added; lines that cannot be read are skipped.
std::vector<JournalEntry> journal_entries(const std::filesystem::path& journal);

}  // namespace kiv::archive
