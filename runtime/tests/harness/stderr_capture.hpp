// Test harness: captures what this process writes to standard error (log lines) while alive.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kiv::test {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();  // restores standard error
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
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
