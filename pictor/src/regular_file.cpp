/*
 * Opens a path without blocking, lets only a regular file through and reads it up to the limit
 * into a growing buffer; a failure after the open closes the descriptor and yields nothing.
 */
#include "regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace pictor {

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit, ReadLimit mode) {
    // c_str() would end at an embedded NUL and open a different path from the one given.
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (mode == ReadLimit::whole_file && static_cast<std::uint64_t>(st.st_size) > limit)) {
        ::close(fd);
        return std::nullopt;
    }
    // One byte more than allowed tells a file that grew past the limit.
    const std::size_t wanted = mode == ReadLimit::whole_file ? limit + 1 : limit;
    std::string data;
    // The extra byte leaves room for the read that meets the end: a 10-byte file gets 11 bytes,
    // reads 10, then 0, and never grows.
    data.resize(std::min<std::size_t>(wanted, static_cast<std::size_t>(st.st_size) + 1));
    std::size_t got = 0;
    while (got < wanted) {
        if (got == data.size()) data.resize(std::min(wanted, data.size() * 2 + 4096));
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (mode == ReadLimit::whole_file && got > limit) return std::nullopt;
    data.resize(got);
    return data;
}

}  // namespace pictor
