#include "archive_recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "archive.hpp"
#include "archive_encoder.hpp"
#include "support/display.hpp"
#include "support/log.hpp"

namespace kiv::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRawSuffix = ".pcm16.tmp";
constexpr std::string_view kOggTmpSuffix = ".ogg.tmp";
constexpr std::string_view kFormatSuffix = ".pcm16.format.tmp";

void remove_all_of(const Leftover& l, const fs::path& ogg_tmp) {
    remove_quietly(l.pcm_path);
    remove_quietly(format_path_for(l.pcm_path));
    remove_quietly(ogg_tmp);
}

std::string stem_before(std::string_view name, std::string_view suffix) {
    return std::string(name.substr(0, name.size() - suffix.size()));
}

}  // namespace

std::vector<Leftover> scan_leftovers(const fs::path& dir) {
    std::vector<Leftover> out;
    std::error_code ec;
    if (!fs::exists(dir, ec) && !ec) return out;
    std::vector<std::string> names;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) {
        log_line("recordings directory {} cannot be read: {}; recordings left by an earlier run are not recovered",
                 dir.string(), ec.message());
        return {};
    }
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

void recover_leftover(const Leftover& l) {
    const auto started = std::chrono::steady_clock::now();
    const fs::path dir = l.pcm_path.parent_path();
    const fs::path final_path = dir / (l.id + ".ogg");
    const fs::path ogg_tmp = dir / (l.id + std::string(kOggTmpSuffix));
    std::error_code ec;
    if (fs::exists(final_path, ec)) {
        remove_all_of(l, ogg_tmp);
        log_line("removed leftover raw audio of recording {}: {} is already published", l.id, final_path.string());
        return;
    }
    auto format = read_raw_format(l.pcm_path);
    if (!format) {
        remove_all_of(l, ogg_tmp);
        log_line("removed leftover recording {}: its audio format is unknown", l.id);
        return;
    }
    int fd = ::open(l.pcm_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const std::string why = std::error_code(errno, std::generic_category()).message();
        remove_all_of(l, ogg_tmp);
        log_line("removed leftover recording {}: it cannot be read: {}", l.id, why);
        return;
    }
    ::close(fd);
    const std::uintmax_t size = fs::file_size(l.pcm_path, ec);
    const std::uintmax_t frame_bytes = 2u * format->channels;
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
    remove_quietly(l.pcm_path);
    remove_quietly(format_path_for(l.pcm_path));
    const std::uint64_t frames = whole / frame_bytes;
    log_line("recovered recording {}: {} of audio published as {} in {}", l.id,
             fmt_duration(std::chrono::nanoseconds(frames * 1'000'000'000ull / format->sample_rate)),
             final_path.string(), fmt_duration(std::chrono::steady_clock::now() - started));
}

}  // namespace kiv::archive
