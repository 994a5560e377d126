#include "contained_decode.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pictor {

namespace {

// A sanitizer's runtime maps memory of its own far beyond any budget (its
// shadow, a quarantine of freed blocks); its builds keep only the time limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool contained_limit_memory = false;
#else
constexpr bool contained_limit_memory = true;
#endif

constexpr int contained_pipe_bytes = 1 << 20;

// Request: size, MIME length, file length, memory budget, then the MIME type
// and the file. Reply: one status byte (1: an image follows), then the pixels.
struct ContainedRequestHead {
    std::int32_t size;
    std::uint32_t mime_bytes;
    std::uint64_t file_bytes;
    std::uint64_t memory_bytes;
};

// The process's private writable memory in bytes (what RLIMIT_DATA counts:
// heap and private mappings, not address space merely reserved).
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

bool contained_write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool contained_read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void contained_set_data_limit(rlim_t limit) {
    rlimit current{};
    ::getrlimit(RLIMIT_DATA, &current);
    current.rlim_cur = limit;
    ::setrlimit(RLIMIT_DATA, &current);
}

// The helper: serves requests until the program closes its end or the helper
// has grown past what one request may take (a new one then takes over).
[[noreturn]] void contained_serve(int in, int out, pid_t parent, ContainedDecoder::Decode decode) {
    // Never outlive the program, never leave a core file behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The program's standard streams are its own: the helper neither reads
    // requests there nor keeps the reader of the replies waiting for their end.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
    const std::size_t initial = contained_data_size();
    while (true) {
        ContainedRequestHead head{};
        if (!contained_read_all(in, &head, sizeof head) || head.size <= 0) ::_exit(0);
        std::string mime(head.mime_bytes, '\0');
        std::string file(head.file_bytes, '\0');
        if (!contained_read_all(in, mime.data(), mime.size()) || !contained_read_all(in, file.data(), file.size())) {
            ::_exit(0);
        }
        const std::size_t image_bytes = static_cast<std::size_t>(head.size) * static_cast<std::size_t>(head.size) * 4;
        std::optional<RgbaImage> image;
        const std::size_t held = contained_data_size();
        if (contained_limit_memory && held > 0) contained_set_data_limit(held + head.memory_bytes);
        try {
            image = decode(file, mime, head.size);
        } catch (...) {
            image.reset();
        }
        contained_set_data_limit(RLIM_INFINITY);
        const std::uint8_t status = image && image->pixels.size() == image_bytes ? 1 : 0;
        if (!contained_write_all(out, &status, 1) ||
            (status == 1 && !contained_write_all(out, image->pixels.data(), image_bytes))) {
            ::_exit(0);
        }
        image.reset();
        file = std::string();
        ::malloc_trim(0);
        if (contained_limit_memory && contained_data_size() > initial + (64u << 20)) ::_exit(0);
    }
}

}  // namespace

ContainedDecoder::~ContainedDecoder() { stop(); }

bool ContainedDecoder::start() {
    int requests[2];
    int replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0) return false;
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        ::close(requests[0]);
        ::close(requests[1]);
        return false;
    }
    // Each hand-over between the program and the helper waits for the other
    // to be scheduled: larger pipes take a file or an image in fewer turns
    // (best effort; the system caps their size).
    for (const int fd : {requests[1], replies[1]}) ::fcntl(fd, F_SETPIPE_SZ, contained_pipe_bytes);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(requests[1]);
        ::close(replies[0]);
        contained_serve(requests[0], replies[1], parent, decode_);
    }
    ::close(requests[0]);
    ::close(replies[1]);
    if (child < 0) {
        ::close(requests[1]);
        ::close(replies[0]);
        return false;
    }
    helper_ = child;
    to_helper_ = requests[1];
    from_helper_ = replies[0];
    return true;
}

void ContainedDecoder::stop() {
    if (helper_ < 0) return;
    ::close(to_helper_);
    ::close(from_helper_);
    ::kill(helper_, SIGKILL);
    while (::waitpid(helper_, nullptr, 0) < 0 && errno == EINTR) {
    }
    helper_ = to_helper_ = from_helper_ = -1;
}

ContainedDecoder::Outcome ContainedDecoder::exchange(const std::string& request, int size, const DecodeLimits& limits,
                                                   RgbaImage& image) {
    using clock = std::chrono::steady_clock;
    if (!contained_write_all(to_helper_, request.data(), request.size())) return Outcome::unsent;
    const std::size_t image_bytes = static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4;
    image.width = image.height = size;
    image.pixels.resize(image_bytes);
    std::uint8_t status = 0;
    std::size_t got = 0;
    bool status_read = false;
    while (!status_read || (status == 1 && got < image_bytes)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - clock::now());
        if (left.count() <= 0) return Outcome::lost;
        pollfd ready{from_helper_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return Outcome::lost;
        const ssize_t n = status_read ? ::read(from_helper_, image.pixels.data() + got, image_bytes - got)
                                      : ::read(from_helper_, &status, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Outcome::lost;
        if (status_read) {
            got += static_cast<std::size_t>(n);
        } else {
            status_read = true;
        }
    }
    return status == 1 ? Outcome::image : Outcome::refused;
}

std::optional<RgbaImage> ContainedDecoder::decode(const std::string& bytes, const std::string& mime, int size,
                                                  const DecodeLimits& limits) {
    if (size <= 0 || std::chrono::steady_clock::now() >= limits.deadline) return std::nullopt;
    const ContainedRequestHead head{size, static_cast<std::uint32_t>(mime.size()), bytes.size(), limits.memory_bytes};
    std::string request(reinterpret_cast<const char*>(&head), sizeof head);
    request += mime;
    request += bytes;
    // A helper that left after its last request (it had grown too large) is
    // noticed when the request cannot be sent: a new helper then takes it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (helper_ < 0 && !start()) return std::nullopt;
        RgbaImage image;
        switch (exchange(request, size, limits, image)) {
            case Outcome::image: return image;
            case Outcome::refused: return std::nullopt;
            case Outcome::unsent: stop(); continue;
            case Outcome::lost: stop(); return std::nullopt;  // killed at the deadline, or it died
        }
    }
    return std::nullopt;
}

}  // namespace pictor
