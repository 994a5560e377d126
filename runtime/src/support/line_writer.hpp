// Whole lines written to an output descriptor by one background thread, so that a reader who stops
// reading never blocks the threads that write lines. (Implemented in log.cpp: every unit that logs gets
// it with the log.)
//
// Lines keep their order. The queue is bounded: when it is full the lines that do not fit are dropped and
// counted, and once the writer has caught up (half the queue free) the count is reported once, in the
// place where the lines went missing. A descriptor that cannot be written at all (the reader closed it)
// ends the writing: `on_closed` runs once and every later line is dropped without a count.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kiv {

class LineWriter {
public:
    struct Options {
        int fd = -1;
        std::string thread_name;
        std::size_t max_bytes = 1 << 20;  // queued bytes before lines are dropped
        std::size_t max_lines = 8192;     // queued lines before lines are dropped
        // The line (without a line feed) that reports `n` dropped lines in this same output; when it
        // is not set, `on_drops` is told instead, outside the writer's lock.
        std::function<std::string(std::size_t n)> drop_line;
        std::function<void(std::size_t n)> on_drops;
        std::function<void()> on_closed;
    };

    // The writer and its thread live until the process ends (lines may be written during exit). A
    // line the descriptor takes at once, with nothing queued before it, is written by the caller; the
    // thread is made when a line first has to wait (or by `start`).
    static LineWriter& create(Options options);

    // Makes the writer's thread now, so no later line waits for it to be made.
    void start();

    // Queues `line` (a line feed is appended). With `wait` above zero, also waits until the line has
    // been written or `wait` has passed, unless the writer is already behind (then it returns at once).
    // Never throws; false when the line was dropped.
    bool write(std::string_view line, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Waits until every queued line has been written, or `limit` has passed. True when all were.
    bool flush(std::chrono::milliseconds limit);

    struct Impl;

private:
    explicit LineWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// `s` with its control characters escaped, so outside text can never start a line of its own: line feed,
// carriage return and tab as \n, \r, \t, every other C0 control, DEL, the C1 controls and the Unicode
// line and paragraph separators as \u followed by four lower-case hex digits (\u001b, \u2028). Other
// bytes, invalid UTF-8 included, are kept as they are. Every log line (log_raw) goes through it.
std::string escape_control_chars(std::string_view s);

// Writes text that is meant to span several lines (an error with its chain of causes) to standard error:
// each line is escaped on its own, the line feeds between them are kept.
void log_text_block(std::string_view text);

// Waits (at most `limit`) until every line queued for standard error and standard output is written.
void flush_output_lines(std::chrono::milliseconds limit);

// Flushes every writer created so far (see LineWriter::flush), sharing one `limit`. Call before the
// process leaves through _exit.
bool flush_line_writers(std::chrono::milliseconds limit);

}  // namespace kiv
