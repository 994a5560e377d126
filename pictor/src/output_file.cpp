#include "output_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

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

// A short name that fits beside any output name: the output's directory,
// ".pictor-" and eight random letters or digits.
std::string staging_name(const std::string& output) {
    static std::mt19937_64 random = [] {
        std::uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = static_cast<std::uint64_t>(::getpid()) ^ ::time(nullptr);
        return std::mt19937_64(seed);
    }();
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const auto slash = output.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : output.substr(0, slash + 1);
    name += ".pictor-";
    std::uint64_t bits = random();
    for (int i = 0; i < 8; ++i, bits /= 62) name.push_back(letters[bits % 62]);
    return name;
}

// Creates a new staging file beside `output`; the descriptor, or -errno.
int create_staging_file(const std::string& output, std::string& staging) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        staging = staging_name(output);
        // The mode is filtered by the umask like any new file's.
        const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd >= 0 ? fd : -errno;
    }
    return -EEXIST;
}

int write_all(int fd, const std::vector<std::uint8_t>& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

std::expected<void, std::string> write_output_file(const std::string& output, const std::vector<std::uint8_t>& data) {
    if (output.find('\0') != std::string::npos) return std::unexpected("write-failed:" + describe(EINVAL));
    std::string staging;
    int fd = create_staging_file(output, staging);
    if (fd == -ENOENT || fd == -ENOTDIR) {
        // The parent directories are made only when they are missing.
        if (const int err = make_parent_directories(output); err != 0) {
            return std::unexpected("mkdir-failed:" + describe(err));
        }
        fd = create_staging_file(output, staging);
    }
    if (fd < 0) return std::unexpected("write-failed:" + describe(-fd));
    int err = write_all(fd, data);
    if (::close(fd) != 0 && err == 0) err = errno;
    // One rename replaces the old output only once the new one is whole; the
    // old one is never removed beforehand. No fsync: the rename is the atomic
    // step, and an icon lost to a crash is simply drawn again.
    if (err == 0 && ::rename(staging.c_str(), output.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(staging.c_str());
        return std::unexpected("write-failed:" + describe(err));
    }
    return {};
}

}  // namespace pictor
