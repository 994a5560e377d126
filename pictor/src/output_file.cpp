#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pictor {

namespace {

std::string describe(int err) { return std::strerror(err); }

// Like `mkdir -p` on the directory part of `output`; returns 0 or an errno.
int make_parent_directories(const std::string& output) {
    const auto slash = output.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    const std::string parent = output.substr(0, slash);
    std::size_t pos = 0;
    while (pos <= parent.size()) {
        auto next = parent.find('/', pos);
        if (next == std::string::npos) next = parent.size();
        if (next > pos) {
            const std::string prefix = parent.substr(0, next);
            if (::mkdir(prefix.c_str(), 0777) != 0) {
                const int err = errno;
                struct stat st{};
                if (err != EEXIST) return err;
                if (::stat(prefix.c_str(), &st) != 0) return errno;
                if (!S_ISDIR(st.st_mode)) return ENOTDIR;
            }
        }
        pos = next + 1;
    }
    return 0;
}

mode_t file_creation_mode() {
    // umask can only be read by setting it; the process is single-threaded.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Writes `data` completely to a fresh file beside `path` and renames it onto
// `path`, so `path` never holds a partial file. Returns 0 or an errno.
int write_atomically(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::string staging = path + ".XXXXXX";
    const int fd = ::mkostemp(staging.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    if (::fchmod(fd, file_creation_mode()) != 0) err = errno;
    std::size_t written = 0;
    while (err == 0 && written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        else written += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(staging.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(staging.c_str());
    return err;
}

}  // namespace

std::expected<void, std::string> write_output_file(const std::string& output, const std::vector<std::uint8_t>& data) {
    if (output.find('\0') != std::string::npos) return std::unexpected("write-failed:" + describe(EINVAL));
    if (const int err = make_parent_directories(output); err != 0) {
        return std::unexpected("mkdir-failed:" + describe(err));
    }
    const std::string temporary = output + ".tmp";
    int err = write_atomically(temporary, data);
    // A single rename replaces the old output only once the new one is whole;
    // the old one is never removed beforehand.
    if (err == 0 && ::rename(temporary.c_str(), output.c_str()) != 0) err = errno;
    if (err != 0) {
        // unlink, not a recursive removal: a directory that happens to sit at
        // the temporary path is left alone.
        ::unlink(temporary.c_str());
        return std::unexpected("write-failed:" + describe(err));
    }
    return {};
}

}  // namespace pictor
