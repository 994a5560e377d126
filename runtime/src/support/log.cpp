#include "support/log.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace kiv {

void log_raw(std::string_view line) {
    static std::mutex stderr_lock;
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    std::lock_guard lock(stderr_lock);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // standard error is gone; nothing better to do with a log line
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace kiv
