/*
 * Points descriptor 2 at a temporary file for the life of the object, so whatever the process
 * writes to standard error lands there. Readers first flush the queued log lines, then copy the
 * file from its start; the line search and the polling wait build on that full read, so they
 * consume nothing and can be repeated.
 */
#include "harness/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/line_writer.hpp"

namespace kiv::test {

StderrCapture::StderrCapture() {
    char path[] = "/tmp/kiv-stderr-XXXXXX";
    file_ = ::mkstemp(path);
    if (file_ < 0) throw std::runtime_error("mkstemp");
    ::unlink(path);
    // The real standard error is kept on a second descriptor before it is replaced, since the
    // destructor restores it from there.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
}

namespace {
constexpr std::chrono::seconds kFlushLimit{5};
}

std::string captured_stderr() {
    flush_output_lines(kFlushLimit);
    return testing::internal::GetCapturedStderr();
}

std::string StderrCapture::text() const {
    flush_output_lines(kFlushLimit);
    std::string out;
    char buf[8192];
    off_t off = 0;
    for (;;) {
        // pread carries its own offset: file_ and descriptor 2 share one file position, and moving
        // it would change where the next log line is written.
        const ssize_t n = ::pread(file_, buf, sizeof buf, off);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    return out;
}

std::vector<std::string> StderrCapture::lines_with(const std::string& needle) const {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) break;  // a line still being written
        std::string line = all.substr(start, end - start);
        if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

bool StderrCapture::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!lines_with(needle).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a line that arrived during the final sleep or when a zero timeout skipped
    // the loop.
    return !lines_with(needle).empty();
}

}  // namespace kiv::test
