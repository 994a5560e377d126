// Log lines, the control-character escaping they go through, and the background line writers (the
// writer of standard error here, the event-line writer of standard output in json_out.cpp).
#include "support/log.hpp"
#include "support/line_writer.hpp"


#include <algorithm>
#include <string>
#include <cerrno>
#include <pthread.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <climits>
#include <poll.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kiv {


struct LineWriter::Impl {
    Options options;
    std::mutex mu;
    std::condition_variable work_cv;  // lines queued
    std::condition_variable done_cv;  // lines written
    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;
    std::uint64_t pushed = 0;   // sequence number of the last line queued
    std::uint64_t written = 0;  // sequence number of the last line written (or given up)
    std::size_t dropped = 0;
    bool dropping = false;  // full: lines are dropped until half the queue is free
    bool behind = false;    // a waiting writer timed out: no more waits until the queue is empty
    bool closed = false;
    bool thread_started = false;

    // The writer's thread, made when a line first has to wait for it (or on LineWriter::start). Called
    // with `mu` held; the thread takes the lock once it is released. A thread that cannot be made is
    // tried again with the next line.
    void start_thread() {
        if (thread_started) return;
        try {
            // A plain thread: the toolbox's named threads log through a writer themselves.
            std::thread([this] {
                if (!options.thread_name.empty()) {
#if defined(__linux__)
                    pthread_setname_np(pthread_self(), options.thread_name.substr(0, 15).c_str());
#elif defined(__APPLE__)
                    pthread_setname_np(options.thread_name.c_str());
#endif
                }
                run();
            }).detach();
            thread_started = true;
        } catch (const std::system_error&) {
        }
    }

    bool fits(std::size_t n) const {
        return queue.size() < options.max_lines && queued_bytes + n <= options.max_bytes;
    }

    // Writes all of `data`; false when the descriptor cannot be written.
    bool write_all(std::string_view data) const {
        while (!data.empty()) {
            ssize_t n = ::write(options.fd, data.data(), data.size());
            if (n >= 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking descriptor inherited from the parent: wait until the reader makes room.
                pollfd p{options.fd, POLLOUT, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    // Writes `line` and its line feed from the caller's thread when nothing is queued or being written
    // and the descriptor takes it at once (it has room for a line of up to PIPE_BUF bytes, so the write
    // cannot block): no hand-over to the writer's thread. A part the descriptor did not take is queued.
    // False when the line is left to the writer's thread. Called with `mu` held.
    bool write_now(std::string_view line) {
        const std::size_t size = line.size() + 1;
        if (dropping || written != pushed || size > PIPE_BUF) return false;
        pollfd p{options.fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || p.revents != POLLOUT) return false;  // full, closed or failed
        char feed = '\n';
        iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&feed, 1}};
        const ssize_t n = ::writev(options.fd, parts, 2);
        if (n <= 0) return false;  // the writer's thread meets the error again and handles it
        if (static_cast<std::size_t>(n) == size) {
            ++pushed;
            ++written;
            done_cv.notify_all();
            return true;
        }
        std::string rest;
        rest.reserve(size - static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < line.size()) rest.append(line.substr(static_cast<std::size_t>(n)));
        rest.push_back('\n');
        queue.push_back(std::move(rest));
        queued_bytes += queue.back().size();
        ++pushed;
        start_thread();
        work_cv.notify_one();
        return true;
    }

    void run() {
        std::unique_lock lk(mu);
        for (;;) {
            work_cv.wait(lk, [&] { return !queue.empty(); });
            std::string line = std::move(queue.front());
            queue.pop_front();
            queued_bytes -= line.size();
            bool was_closed = closed;
            lk.unlock();
            bool ok = was_closed || write_all(line);
            line = std::string();
            std::size_t report = 0;
            lk.lock();
            if (!ok && !closed) {
                closed = true;
                queue.clear();
                queued_bytes = 0;
                lk.unlock();
                if (options.on_closed) options.on_closed();
                lk.lock();
                // Only now are this line and the cleared ones counted as done: a flush returns once what
                // the close itself reports (a log line on another writer) is queued.
                written = pushed;
            } else {
                ++written;
            }
            if (dropping && !closed && queued_bytes <= options.max_bytes / 2 && queue.size() <= options.max_lines / 2) {
                dropping = false;
                report = std::exchange(dropped, 0);
                if (options.drop_line) {
                    try {
                        std::string text = options.drop_line(report);
                        text.push_back('\n');
                        queued_bytes += text.size();
                        queue.push_back(std::move(text));
                        ++pushed;
                    } catch (...) {
                    }
                    report = 0;
                }
            }
            if (queue.empty()) behind = false;
            done_cv.notify_all();
            if (report > 0 && options.on_drops) {
                lk.unlock();
                options.on_drops(report);
                lk.lock();
            }
        }
    }
};

namespace {

struct Registry {
    std::mutex mu;
    std::vector<LineWriter*> writers;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: used while the process exits
    return *r;
}

}  // namespace

LineWriter::LineWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LineWriter& LineWriter::create(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto* writer = new LineWriter(std::move(impl));  // lives until the process ends
    std::lock_guard lk(registry().mu);
    registry().writers.push_back(writer);
    return *writer;
}

bool LineWriter::write(std::string_view line, std::chrono::milliseconds wait) {
    Impl& d = *impl_;
    std::unique_lock lk(d.mu);
    if (d.closed) return false;
    const std::size_t size = line.size() + 1;
    try {
        if (d.write_now(line)) return true;
    } catch (...) {  // out of memory for the part left over: it is lost
        return false;
    }
    if (d.dropping || !d.fits(size)) {
        d.dropping = true;
        ++d.dropped;
        return false;
    }
    try {
        std::string text;
        text.reserve(size);
        text.append(line);
        text.push_back('\n');
        d.queue.push_back(std::move(text));
    } catch (...) {
        return false;
    }
    d.queued_bytes += size;
    const std::uint64_t seq = ++d.pushed;
    d.start_thread();
    d.work_cv.notify_one();
    if (wait.count() > 0 && !d.behind) {
        if (!d.done_cv.wait_for(lk, wait, [&] { return d.written >= seq; })) d.behind = true;
    }
    return true;
}

void LineWriter::start() {
    std::lock_guard lk(impl_->mu);
    impl_->start_thread();
}

bool LineWriter::flush(std::chrono::milliseconds limit) {
    Impl& d = *impl_;
    std::unique_lock lk(d.mu);
    const std::uint64_t seq = d.pushed;
    return d.done_cv.wait_for(lk, limit, [&] { return d.written >= seq; });
}

bool flush_line_writers(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool all = true;
    // Two passes, each over the writers that exist by then: writing can make a writer report on another
    // one (standard output found closed is logged on standard error, whose writer may be made for that
    // very line), and the second pass writes that report too.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<LineWriter*> writers;
        {
            std::lock_guard lk(registry().mu);
            writers = registry().writers;
        }
        all = true;
        for (LineWriter* w : writers) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            all = w->flush(std::max(left, std::chrono::milliseconds(0))) && all;
        }
    }
    return all;
}

// ---------------------------------------------------------------------------------------------------
// Escaping

std::string escape_control_chars(std::string_view s) {
    auto needs = [](unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2; };
    if (std::none_of(s.begin(), s.end(), [&](char c) { return needs(static_cast<unsigned char>(c)); }))
        return std::string(s);
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [](std::string& out, unsigned cp) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
    };
    std::string out;
    out.reserve(s.size() + 16);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            escape(out, c);
        } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // U+0080..U+009F
            escape(out, next(1));
            ++i;
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {  // U+2028, U+2029
            escape(out, 0x2000u | (next(2) & 0x3Fu));
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Log lines


namespace {

LineWriter::Options stderr_options() {
    LineWriter::Options o;
    o.fd = STDERR_FILENO;
    o.thread_name = "kiv-log-writer";
    o.drop_line = [](std::size_t n) {
        return fmt::format("[kiv-runtime] standard error was not read; {} log lines dropped", n);
    };
    return o;
}

LineWriter& stderr_writer() {
    static LineWriter& w = LineWriter::create(stderr_options());
    return w;
}

// Longest a caller waits for its line while standard error is being read.
constexpr std::chrono::milliseconds kLineWait{50};

}  // namespace

void log_raw(std::string_view line) {
    try {
        stderr_writer().write(escape_control_chars(line), kLineWait);
    } catch (...) {  // out of memory: the line is lost
    }
}

void log_text_block(std::string_view text) {
    try {
        std::string out;
        for (;;) {
            auto nl = text.find('\n');
            out += escape_control_chars(text.substr(0, nl));
            if (nl == std::string_view::npos) break;
            out.push_back('\n');
            text.remove_prefix(nl + 1);
        }
        stderr_writer().write(out, kLineWait);
    } catch (...) {
    }
}

void flush_output_lines(std::chrono::milliseconds limit) { flush_line_writers(limit); }

}  // namespace kiv
