// Test harness: captures what this process writes to standard error (log lines) while alive.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kiv::test {

// What GoogleTest captured of standard error since CaptureStderr(), once the log lines queued before the
// call are written (log lines reach standard error through a writer thread).
std::string captured_stderr();

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();  // restores standard error
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far, the log lines queued before the call included.
    std::string text() const;
    // Whole lines written so far that contain `needle`.
    std::vector<std::string> lines_with(const std::string& needle) const;
    // Waits until a line containing `needle` was written.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace kiv::test
