#include "contained_decode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pictor {

namespace {

// A sanitizer's runtime maps memory of its own far beyond any budget (its
// shadow, a quarantine of freed blocks); its builds keep only the time limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool contained_limit_memory = false;
#else
constexpr bool contained_limit_memory = true;
#endif

// The program's private writable memory in bytes (what RLIMIT_DATA counts:
// heap and private mappings, not the address space merely reserved), or 0
// when it cannot be told.
std::size_t contained_data_size() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmData: %lu kB", &kib) == 1) break;
    }
    std::fclose(status);
    return static_cast<std::size_t>(kib) * 1024;
}

bool contained_write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void contained_child(int out, pid_t parent, std::size_t data_limit, std::size_t image_bytes,
                                  const std::function<std::optional<RgbaImage>()>& decode) {
    // Never outlive the program, never leave a core file behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (data_limit > 0) {
        const rlimit data{data_limit, data_limit};
        ::setrlimit(RLIMIT_DATA, &data);
    }
    int code = 1;
    try {
        const auto image = decode();
        if (image && image->pixels.size() == image_bytes && contained_write_all(out, image->pixels.data(), image_bytes)) {
            code = 0;
        }
    } catch (...) {
    }
    ::_exit(code);
}

}  // namespace

std::optional<RgbaImage> decode_contained(int size, const DecodeLimits& limits,
                                          const std::function<std::optional<RgbaImage>()>& decode) {
    using clock = std::chrono::steady_clock;
    if (size <= 0 || clock::now() >= limits.deadline) return std::nullopt;
    const std::size_t image_bytes = static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4;
    RgbaImage image;
    image.width = image.height = size;
    image.pixels.resize(image_bytes);

    std::size_t data_limit = 0;
    if (contained_limit_memory) {
        const std::size_t held = contained_data_size();
        if (held == 0) return std::nullopt;
        data_limit = held + limits.memory_bytes;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        contained_child(pipe_fds[1], parent, data_limit, image_bytes, decode);
    }
    ::close(pipe_fds[1]);

    // The image, then the end of the pipe as the child exits.
    std::size_t got = 0;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - clock::now());
        if (left.count() <= 0) break;
        pollfd ready{pipe_fds[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        std::uint8_t extra = 0;
        const bool full = got == image_bytes;
        const ssize_t n = full ? ::read(pipe_fds[0], &extra, 1)
                               : ::read(pipe_fds[0], image.pixels.data() + got, image_bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && full)) break;
        if (n == 0) ended = true;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[0]);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || got != image_bytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return image;
}

}  // namespace pictor
