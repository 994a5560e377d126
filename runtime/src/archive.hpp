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
    // drops it and marks the archive failed (one warning line per archive).
    void push(std::span<const float> samples);

    bool failed() const { return failed_->load(std::memory_order_acquire); }

    rt::mpsc::Sender<ArchiveCommand>& sender() { return sender_; }

private:
    rt::mpsc::Sender<ArchiveCommand> sender_;
    std::shared_ptr<std::atomic<bool>> failed_;
    std::shared_ptr<std::atomic<bool>> warned_;
};

// What the writer thread returns.
struct ArchiveResult {
    std::optional<std::string> write_error;  // "archive writer failed: <os error>"
    std::uint64_t samples_written = 0;
    bool cancelled = false;
    bool live_encoded = false;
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

    ActiveArchive(ArchiveTap tap, std::filesystem::path pcm_path, std::filesystem::path final_path,
                  std::thread writer, std::future<ArchiveResult> result);
    ActiveArchive(ActiveArchive&&) noexcept = default;
    ActiveArchive& operator=(ActiveArchive&&) = delete;
    ~ActiveArchive();

    // "<final>.tmp": the final name with its extension "ogg" replaced by "ogg.tmp".
    std::filesystem::path ogg_tmp_path() const;
};

// Creates the directory (with parents) and the raw temporary file, and starts the writer thread.
Result<ActiveArchive> start_archive_writer(const std::string& session_id, const std::filesystem::path& dir,
                                           std::uint32_t sample_rate, std::uint16_t channels);

// Finishes the archive and publishes "<id>.ogg". Blocking. After a failed write to the raw copy (a full
// disk) the live file is published when it is complete, else what the raw copy holds; when nothing can
// be published the raw copy stays for the recovery at the next start and the error says so.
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
// Removes a file if it is there; a failure leaves it as it is.
void remove_quietly(const std::filesystem::path& p);
Status write_raw_format(const std::filesystem::path& pcm_path, RawFormat format);
// Nothing when the note is missing or unreadable.
std::optional<RawFormat> read_raw_format(const std::filesystem::path& pcm_path);

}  // namespace kiv::archive
