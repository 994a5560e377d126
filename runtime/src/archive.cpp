#include "archive.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "archive_encoder.hpp"
#include "support/log.hpp"

namespace kiv::archive {

namespace fs = std::filesystem;
namespace enc = archive_encoder;

namespace internal {

std::int16_t to_pcm16(float x) noexcept {
    if (std::isnan(x)) return 0;
    float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    float v = c * 32767.0f;
    // |v| <= 32767 here, so the conversion is defined; saturate anyway.
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(v);
}

}  // namespace internal

namespace {

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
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
                finished_ = cancelled_ = true;
                return fail("archive cancelled");
            }
            if (auto* s = std::get_if<SamplesCommand>(&*cmd)) {
                KIV_TRY_VOID(append(s->samples));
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

private:
    Status append(const std::vector<float>& samples) {
        bytes_.resize(samples.size() * 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            auto v = static_cast<std::uint16_t>(internal::to_pcm16(samples[i]));
            bytes_[2 * i] = static_cast<std::uint8_t>(v & 0xff);
            bytes_[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        pos_ = 0;
        std::size_t done = 0;
        while (done < bytes_.size()) {
            ssize_t w = ::write(fd_, bytes_.data() + done, bytes_.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                int err = w < 0 ? errno : ENOSPC;
                bytes_.clear();
                write_error_ = "archive writer failed: " + os_error_text(err);
                return fail(*write_error_);
            }
            done += static_cast<std::size_t>(w);
        }
        samples_written_ += samples.size();
        return {};
    }

    rt::mpsc::Receiver<ArchiveCommand> rx_;
    std::vector<std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::optional<std::string> write_error_;
    std::uint64_t samples_written_ = 0;
    int fd_;
    bool finished_ = false;
    bool cancelled_ = false;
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
        if (!source.write_error() && !source.finished()) {
            std::vector<std::uint8_t> scratch(16 * 1024);
            for (;;) {
                auto n = source.read(scratch);
                if (!n || *n == 0) break;
            }
        }
    }
    source.close_file();
    bool cancelled = source.cancelled();
    bool write_failed = source.write_error().has_value();
    if (!live || cancelled || write_failed) remove_quietly(ogg_tmp);
    if (cancelled || write_failed) remove_quietly(pcm_path);
    return ArchiveResult{source.write_error(), source.samples_written(), cancelled, live.has_value()};
}

fs::path ogg_tmp_for(const fs::path& final_path) {
    fs::path p = final_path;
    p.replace_extension("ogg.tmp");
    return p;
}

Status publish(const fs::path& ogg_tmp, const fs::path& final_path, const fs::path& pcm_path) {
    std::error_code ec;
    fs::rename(ogg_tmp, final_path, ec);
    if (ec) {
        remove_quietly(ogg_tmp);
        return fail(Error(ec.message()).context("Publish completed Ogg archive"));
    }
    remove_quietly(pcm_path);
    return {};
}

}  // namespace

ArchiveTap::ArchiveTap(rt::mpsc::Sender<ArchiveCommand> sender)
    : sender_(std::move(sender)),
      failed_(std::make_shared<std::atomic<bool>>(false)),
      warned_(std::make_shared<std::atomic<bool>>(false)) {}

void ArchiveTap::push(std::span<const float> samples) {
    if (failed_->load(std::memory_order_acquire)) return;
    auto r = sender_.try_send(SamplesCommand{std::vector<float>(samples.begin(), samples.end())});
    if (r == rt::mpsc::TrySend::Ok) return;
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
                                           std::uint32_t sample_rate, std::uint16_t channels) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("Failed to create recordings directory {}", dir.string())));
    fs::path pcm_path = dir / (session_id + ".pcm16.tmp");
    fs::path final_path = dir / (session_id + ".ogg");
    int fd = ::open(pcm_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(Error(os_error_text(errno)).context(fmt::format("Failed to create archive temp file {}", pcm_path.string())));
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
        remove_quietly(pcm_path);
        return fail(Error(e.what()).context("Failed to start archive writer thread"));
    }
    return ActiveArchive(ArchiveTap(std::move(tx)), std::move(pcm_path), std::move(final_path), std::move(writer),
                         std::move(future));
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
    if (result.write_error) return fail(*result.write_error);
    if (closed) return fail("archive writer channel closed before finish");
    fs::path ogg_tmp = archive.ogg_tmp_path();
    if (archive.tap.failed()) {
        remove_quietly(ogg_tmp);
        remove_quietly(archive.pcm_path);
        return fail("Recording archive queue overflowed or closed; incomplete audio was not published");
    }
    if (result.live_encoded) return publish(ogg_tmp, archive.final_path, archive.pcm_path);
    auto encoded = enc::encode_file(archive.pcm_path, ogg_tmp, sample_rate, channels);
    if (!encoded) {
        remove_quietly(ogg_tmp);
        return fail(std::move(encoded.error()));
    }
    if (*encoded != result.samples_written) {
        remove_quietly(ogg_tmp);
        return failf("Archive sample count mismatch: writer={} encoded={}", result.samples_written, *encoded);
    }
    return publish(ogg_tmp, archive.final_path, archive.pcm_path);
}

void shutdown_archive(std::optional<ActiveArchive> archive) {
    if (!archive) return;
    (void)archive->tap.sender().blocking_send(CancelCommand{});
    if (archive->writer.joinable()) archive->writer.join();
    remove_quietly(archive->pcm_path);
    remove_quietly(archive->ogg_tmp_path());
}

}  // namespace kiv::archive
