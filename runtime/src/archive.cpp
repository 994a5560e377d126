#include "archive.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "archive_encoder.hpp"
#include "uplink_codec.hpp"
#include "support/display.hpp"
#include "support/log.hpp"

namespace kiv::archive {

namespace fs = std::filesystem;
namespace enc = archive_encoder;

namespace {

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The raw copy and the note of its format.
void remove_raw_copy(const fs::path& pcm_path) {
    remove_quietly(pcm_path);
    remove_quietly(format_path_for(pcm_path));
}

// The writer's byte source: commands from the queue become PCM16 bytes, appended to the raw file before
// the encoder sees them.
class ArchivePcmReader final : public enc::ByteReader {
public:
    ArchivePcmReader(rt::mpsc::Receiver<ArchiveCommand> rx, int fd) : rx_(std::move(rx)), fd_(fd) {}
    ~ArchivePcmReader() override { close_file(); }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        while (pos_ >= bytes_.size() && !finished_ && !cancelled_) {
            auto cmd = rx_.blocking_recv();
            if (!cmd) {
                // Every producer is gone without a Finish or a Cancel: the session was abandoned.
                finished_ = cancelled_ = abandoned_ = true;
                return fail("archive cancelled");
            }
            if (auto* s = std::get_if<SamplesCommand>(&*cmd)) {
                append(s->samples);
            } else if (std::holds_alternative<FinishCommand>(*cmd)) {
                finished_ = true;
            } else {
                finished_ = cancelled_ = true;
                return fail("archive cancelled");
            }
        }
        std::size_t n = std::min(out.size(), bytes_.size() - pos_);
        if (n == 0) return std::size_t{0};
        std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

    void close_file() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    const std::optional<std::string>& write_error() const { return write_error_; }
    std::uint64_t samples_written() const { return samples_written_; }
    bool finished() const { return finished_; }
    bool cancelled() const { return cancelled_; }
    bool abandoned() const { return abandoned_; }

private:
    // Converts the command for the encoder and appends it to the raw copy. A failed append (a full disk)
    // ends the raw copy at the last whole command and is kept as `write_error`; the encoder still gets
    // the audio, so the live file can hold more than the raw copy.
    void append(const std::vector<float>& samples) {
        bytes_.resize(samples.size() * 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            auto v = static_cast<std::uint16_t>(uplink_codec::to_pcm16(samples[i]));
            bytes_[2 * i] = static_cast<std::uint8_t>(v & 0xff);
            bytes_[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        pos_ = 0;
        if (write_error_) return;
        std::size_t done = 0;
        while (done < bytes_.size()) {
            ssize_t w = ::write(fd_, bytes_.data() + done, bytes_.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                int err = w < 0 ? errno : ENOSPC;
                write_error_ = "archive writer failed: " + os_error_text(err);
                // A part of the command may have reached the file: cut it off, so the raw copy holds whole
                // frames only (shrinking needs no space).
                (void)::ftruncate(fd_, static_cast<off_t>(samples_written_ * 2));
                return;
            }
            done += static_cast<std::size_t>(w);
        }
        samples_written_ += samples.size();
    }

    rt::mpsc::Receiver<ArchiveCommand> rx_;
    std::vector<std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::optional<std::string> write_error_;
    std::uint64_t samples_written_ = 0;
    int fd_;
    bool finished_ = false;
    bool cancelled_ = false;
    bool abandoned_ = false;
};

ArchiveResult archive_writer_loop(int raw_fd, rt::mpsc::Receiver<ArchiveCommand> rx, fs::path pcm_path,
                                  fs::path ogg_tmp, std::uint32_t sample_rate, std::uint16_t channels) {
    ArchivePcmReader source(std::move(rx), raw_fd);
    Status live;
    {
        auto sink = enc::FileSink::create(ogg_tmp);
        if (!sink) {
            live = std::unexpected(std::move(sink.error()).context("Create live Ogg archive"));
        } else {
            enc::BufferedReader buffered(source, 16 * 1024);
            auto r = enc::encode_stream(buffered, *sink, sample_rate, channels);
            if (!r) live = std::unexpected(std::move(r.error()));
        }
    }  // the Ogg file is closed here
    if (!live && !source.cancelled()) {
        log_line("live archive encoding failed, preserving raw PCM for retry: {:#}", live.error());
        // Keep taking the session's audio: into the raw copy while it can be written, and off the queue
        // in any case, so the capture never finds the queue full because of this.
        std::vector<std::uint8_t> scratch(16 * 1024);
        while (!source.finished()) {
            auto n = source.read(scratch);
            if (!n || *n == 0) break;
        }
    }
    source.close_file();
    const bool cancelled = source.cancelled() && !source.abandoned();
    const bool abandoned = source.abandoned();
    if (!live || cancelled || abandoned) remove_quietly(ogg_tmp);
    // A cancelled session's audio goes; an abandoned one keeps its raw copy for the recovery at the next
    // start (unless nothing was written).
    if (cancelled || (abandoned && source.samples_written() == 0)) remove_raw_copy(pcm_path);
    ArchiveResult result{source.write_error(), source.samples_written(), source.cancelled(), live.has_value()};
    return result;
}

fs::path ogg_tmp_for(const fs::path& final_path) {
    fs::path p = final_path;
    p.replace_extension("ogg.tmp");
    return p;
}

// The error of a recording whose folder was removed under it: nothing of it could be kept.
Error unless_folder_gone(Error error, const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(dir, ec) || ec) return error;
    return std::move(error).context(
        fmt::format("the recordings folder {} was removed during the recording; nothing of it was kept", dir.string()));
}

Status publish(const fs::path& ogg_tmp, const fs::path& final_path, const fs::path& pcm_path) {
    std::error_code ec;
    fs::rename(ogg_tmp, final_path, ec);
    if (ec) {
        remove_quietly(ogg_tmp);
        return fail(unless_folder_gone(Error(ec.message()).context("Publish completed Ogg archive"),
                                       final_path.parent_path()));
    }
    remove_raw_copy(pcm_path);
    return {};
}

std::chrono::nanoseconds audio_duration(std::uint64_t samples, std::uint32_t sample_rate, std::uint16_t channels) {
    if (sample_rate == 0 || channels == 0) return {};
    const std::uint64_t frames = samples / channels;
    return std::chrono::nanoseconds(frames * 1'000'000'000ull / sample_rate);
}

// Finalisation that publishes nothing: the raw copy stays for the recovery at the next start when it
// holds audio, and the error says so.
Error not_published(Error error, const fs::path& pcm_path, std::uint64_t samples, std::uint32_t sample_rate,
                    std::uint16_t channels) {
    if (samples == 0) {
        remove_raw_copy(pcm_path);
        return error;
    }
    std::error_code ec;
    if (!fs::exists(pcm_path, ec) && !ec) return unless_folder_gone(std::move(error), pcm_path.parent_path());
    return Error(fmt::format("{}; raw audio ({}) kept in {} for recovery at the next start", error.full(),
                             fmt_duration(audio_duration(samples, sample_rate, channels)), pcm_path.string()));
}

// Takes the exclusive lock of `fd`, waiting for it; false when the file system refuses locks.
bool lock_exclusive(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Opens the journal and takes its lock (shared or exclusive); -1 when it cannot be opened.
int open_journal(const fs::path& journal, bool write) {
    int fd = ::open(journal.c_str(), write ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC), 0666);
    if (fd < 0) return -1;
    while (::flock(fd, write ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
    return fd;
}

std::string read_journal_text(int fd) {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

std::optional<JournalEntry> parse_journal_line(std::string_view line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("id") || !j.contains("dir") || !j["id"].is_string() || !j["dir"].is_string())
        return std::nullopt;
    JournalEntry e{j["id"].get<std::string>(), fs::path(j["dir"].get<std::string>())};
    // An id names a file in its folder, nothing else.
    if (e.id.empty() || e.id == "." || e.id == ".." || e.id.find('/') != std::string::npos || e.dir.empty())
        return std::nullopt;
    return e;
}

// Rewrites the journal's lines through `edit` under its exclusive lock.
template <class Edit>
void edit_journal(const fs::path& journal, Edit edit) {
    int fd = open_journal(journal, true);
    if (fd < 0) {
        log_line("recordings journal {} cannot be written: {}", journal.string(), os_error_text(errno));
        return;
    }
    const std::string before = read_journal_text(fd);
    const std::string after = edit(before);
    if (after != before) {
        int err = 0;
        if (::ftruncate(fd, 0) != 0) err = errno;
        for (std::size_t done = 0; !err && done < after.size();) {
            const ssize_t w = ::pwrite(fd, after.data() + done, after.size() - done, static_cast<off_t>(done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) err = w < 0 ? errno : ENOSPC;
            else done += static_cast<std::size_t>(w);
        }
        if (err) log_line("recordings journal {} cannot be written: {}", journal.string(), os_error_text(err));
    }
    ::close(fd);
}

}  // namespace

bool same_file(int fd, const fs::path& path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

fs::path journal_path(const fs::path& data_root) { return data_root / "live-recordings.journal"; }

void journal_add(const fs::path& journal, const JournalEntry& entry) {
    const std::string line =
        nlohmann::json{{"dir", entry.dir.string()}, {"id", entry.id}}.dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace) +
        "\n";
    edit_journal(journal, [&](std::string text) {
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
        return text + line;
    });
}

void journal_remove(const fs::path& journal, const std::string& id) {
    edit_journal(journal, [&](const std::string& text) {
        std::string out;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string_view line(text.data() + at, end - at);
            auto e = parse_journal_line(line);
            if (!line.empty() && !(e && e->id == id)) {
                out.append(line);
                out.push_back('\n');
            }
            at = end + 1;
        }
        return out;
    });
}

std::vector<JournalEntry> journal_entries(const fs::path& journal) {
    std::vector<JournalEntry> out;
    int fd = open_journal(journal, false);
    if (fd < 0) return out;
    const std::string text = read_journal_text(fd);
    ::close(fd);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (auto e = parse_journal_line(std::string_view(text.data() + at, end - at))) out.push_back(std::move(*e));
        at = end + 1;
    }
    return out;
}

RecordingClaim::RecordingClaim(int fd, std::string id, fs::path pcm_path, fs::path journal)
    : fd_(fd), id_(std::move(id)), pcm_path_(std::move(pcm_path)), journal_(std::move(journal)) {}

RecordingClaim::RecordingClaim(RecordingClaim&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      id_(std::move(o.id_)),
      pcm_path_(std::move(o.pcm_path_)),
      journal_(std::move(o.journal_)) {}

RecordingClaim& RecordingClaim::operator=(RecordingClaim&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = std::exchange(o.fd_, -1);
        id_ = std::move(o.id_);
        pcm_path_ = std::move(o.pcm_path_);
        journal_ = std::move(o.journal_);
    }
    return *this;
}

RecordingClaim::~RecordingClaim() { release(); }

void RecordingClaim::release() {
    if (fd_ < 0) return;
    if (!journal_.empty()) {
        std::error_code ec;
        if (!fs::exists(pcm_path_, ec) && !ec) journal_remove(journal_, id_);
    }
    ::close(fd_);
    fd_ = -1;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

fs::path format_path_for(const fs::path& pcm_path) {
    std::string name = pcm_path.filename().string();
    constexpr std::string_view suffix = ".pcm16.tmp";
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    return pcm_path.parent_path() / (name + ".pcm16.format.tmp");
}

Status write_raw_format(const fs::path& pcm_path, RawFormat format) {
    const fs::path path = format_path_for(pcm_path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    const std::string text = fmt::format("pcm16le {} {}\n", format.sample_rate, format.channels);
    std::size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    if (err) {
        remove_quietly(path);
        return fail(os_error_text(err));
    }
    return {};
}

std::optional<RawFormat> read_raw_format(const fs::path& pcm_path) {
    std::FILE* f = std::fopen(format_path_for(pcm_path).c_str(), "re");
    if (!f) return std::nullopt;
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    unsigned long rate = 0, channels = 0;
    char tail = 0;
    if (n == 0 || std::sscanf(buf, "pcm16le %lu %lu%c", &rate, &channels, &tail) != 3 || tail != '\n') return std::nullopt;
    if (rate == 0 || rate > 1'000'000 || channels == 0 || channels > 255) return std::nullopt;
    return RawFormat{static_cast<std::uint32_t>(rate), static_cast<std::uint16_t>(channels)};
}

ArchiveTap::ArchiveTap(rt::mpsc::Sender<ArchiveCommand> sender)
    : sender_(std::move(sender)),
      failed_(std::make_shared<std::atomic<bool>>(false)),
      warned_(std::make_shared<std::atomic<bool>>(false)),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void ArchiveTap::push(std::span<const float> samples) {
    if (failed_->load(std::memory_order_acquire)) {
        dropped_->fetch_add(samples.size(), std::memory_order_acq_rel);
        return;
    }
    auto r = sender_.try_send(SamplesCommand{std::vector<float>(samples.begin(), samples.end())});
    if (r == rt::mpsc::TrySend::Ok) return;
    dropped_->fetch_add(samples.size(), std::memory_order_acq_rel);
    failed_->store(true, std::memory_order_seq_cst);
    if (!warned_->exchange(true)) log_line("archive queue full or closed; local archive failed, ASR recording continues");
}

ActiveArchive::ActiveArchive(ArchiveTap tap_, fs::path pcm_path_, fs::path final_path_, std::thread writer_,
                             std::future<ArchiveResult> result_)
    : tap(std::move(tap_)),
      pcm_path(std::move(pcm_path_)),
      final_path(std::move(final_path_)),
      writer(std::move(writer_)),
      result(std::move(result_)) {}

ActiveArchive::~ActiveArchive() {
    // Not finalised nor shut down: the writer ends by itself once every tap is gone.
    if (writer.joinable()) writer.detach();
}

fs::path ActiveArchive::ogg_tmp_path() const { return ogg_tmp_for(final_path); }

Result<ActiveArchive> start_archive_writer(const std::string& session_id, const fs::path& dir,
                                           std::uint32_t sample_rate, std::uint16_t channels, const fs::path& journal) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("Failed to create recordings directory {}", dir.string())));
    fs::path pcm_path = dir / (session_id + ".pcm16.tmp");
    fs::path final_path = dir / (session_id + ".ogg");
    // The raw copy is the recording's first file and is locked at once. A recovery that took it for an
    // empty leftover in between removed it: it is created again.
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = ::open(pcm_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int err = errno;
            return fail(Error(os_error_text(err)).context(fmt::format("Failed to create archive temp file {}", pcm_path.string())));
        }
        if (!lock_exclusive(fd) || same_file(fd, pcm_path) || attempt == 2) break;
        ::close(fd);
    }
    RecordingClaim claim(::fcntl(fd, F_DUPFD_CLOEXEC, 0), session_id, pcm_path, journal);
    // Then the raw copy's format, so a raw copy left by a crash can always be read back.
    if (auto noted = write_raw_format(pcm_path, RawFormat{sample_rate, channels}); !noted) {
        ::close(fd);
        remove_quietly(pcm_path);
        return fail(std::move(noted.error()).context(fmt::format("Failed to create archive temp file {}",
                                                                 format_path_for(pcm_path).string())));
    }
    if (!journal.empty()) {
        std::error_code aec;
        fs::path absolute = fs::absolute(dir, aec);
        journal_add(journal, JournalEntry{session_id, aec ? dir : absolute});
    }
    auto [tx, rx] = rt::mpsc::channel<ArchiveCommand>(kQueueCapacity);
    std::promise<ArchiveResult> promise;
    auto future = promise.get_future();
    std::thread writer;
    try {
        writer = std::thread([fd, rx = std::move(rx), pcm_path, ogg_tmp = ogg_tmp_for(final_path), sample_rate, channels,
                              promise = std::move(promise)]() mutable {
            try {
                promise.set_value(archive_writer_loop(fd, std::move(rx), pcm_path, ogg_tmp, sample_rate, channels));
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
    } catch (const std::system_error& e) {
        ::close(fd);
        remove_raw_copy(pcm_path);
        return fail(Error(e.what()).context("Failed to start archive writer thread"));
    }
    ActiveArchive archive(ArchiveTap(std::move(tx)), std::move(pcm_path), std::move(final_path), std::move(writer),
                          std::move(future));
    archive.claim = std::move(claim);
    return archive;
}

Status finalize_archive(ActiveArchive archive, std::uint32_t sample_rate, std::uint16_t channels) {
    bool closed = !archive.tap.sender().blocking_send(FinishCommand{});
    if (archive.writer.joinable()) archive.writer.join();
    ArchiveResult result;
    try {
        result = archive.result.get();
    } catch (...) {
        return fail("archive writer thread panicked");
    }
    if (result.cancelled) return fail("archive writer was cancelled");
    if (closed) return fail("archive writer channel closed before finish");
    fs::path ogg_tmp = archive.ogg_tmp_path();
    // A queue that overflowed (a stalled disk) took no audio after it: what reached the writer before is
    // kept as after a failed write.
    std::optional<std::string> overflow;
    if (archive.tap.failed())
        overflow = fmt::format("Recording archive queue overflowed; {} of audio after it was dropped",
                               fmt_duration(audio_duration(archive.tap.dropped_samples(), sample_rate, channels)));
    // What made the recording incomplete, when something did.
    const std::optional<std::string> lost = result.write_error ? result.write_error : overflow;
    const auto written = [&] { return fmt_duration(audio_duration(result.samples_written, sample_rate, channels)); };
    if (result.live_encoded) {
        // The live file holds all the audio that reached the writer, also when its raw copy could not be
        // completed.
        KIV_TRY_VOID(publish(ogg_tmp, archive.final_path, archive.pcm_path));
        if (overflow) {
            log_line("recording {} published with the {} of audio written before the archive queue overflowed",
                     archive.final_path.string(), written());
            return fail(*overflow);
        }
        if (result.write_error)
            log_line("recording {} published whole from the live encoding; its raw copy had failed: {}",
                     archive.final_path.string(), *result.write_error);
        return {};
    }
    if (lost && result.samples_written == 0) {
        // Not one buffer reached the disk: there is nothing to keep.
        remove_quietly(ogg_tmp);
        remove_raw_copy(archive.pcm_path);
        return fail(*lost);
    }
    // Encode again from the raw copy: the whole recording, or what reached the disk before a failed write
    // or an overflow.
    auto encoded = enc::encode_file(archive.pcm_path, ogg_tmp, sample_rate, channels);
    Status outcome;
    if (!encoded) {
        outcome = fail(std::move(encoded.error()));
    } else if (*encoded != result.samples_written) {
        outcome = failf("Archive sample count mismatch: writer={} encoded={}", result.samples_written, *encoded);
    } else {
        outcome = publish(ogg_tmp, archive.final_path, archive.pcm_path);
    }
    if (!outcome) {
        remove_quietly(ogg_tmp);
        Error e = std::move(outcome.error());
        if (lost) e = Error(*lost);
        return fail(not_published(std::move(e), archive.pcm_path, result.samples_written, sample_rate, channels));
    }
    if (result.write_error) {
        log_line("recording {} published with the {} of audio written before the disk failed: {}",
                 archive.final_path.string(), written(), *result.write_error);
        return fail(*result.write_error);
    }
    if (overflow) {
        log_line("recording {} published with the {} of audio written before the archive queue overflowed",
                 archive.final_path.string(), written());
        return fail(*overflow);
    }
    return {};
}

void shutdown_archive(std::optional<ActiveArchive> archive) {
    if (!archive) return;
    (void)archive->tap.sender().blocking_send(CancelCommand{});
    if (archive->writer.joinable()) archive->writer.join();
    remove_raw_copy(archive->pcm_path);
    remove_quietly(archive->ogg_tmp_path());
}

}  // namespace kiv::archive
