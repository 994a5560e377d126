#include "support/json_out.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "support/log.hpp"

namespace kiv {

namespace {

struct EventOutput {
    std::mutex lock;
    std::function<void(std::string_view)> sink;
    bool closed = false;  // standard output failed once; later lines are dropped
};

EventOutput& event_output() {
    // Never destroyed: detached threads may still write lines while the process exits.
    static EventOutput* out = new EventOutput;
    return *out;
}

// Writes all of `data` to fd 1; false when the descriptor cannot be written.
bool write_all_stdout(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking stdout inherited from the parent: wait until the reader makes room.
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

template <class Json>
std::string dump_compact(const Json& v) {
    try {
        return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {  // only allocation failure is left with the replace handler
        return {};
    }
}

}  // namespace

std::string event_line_text(const nlohmann::json& obj) { return dump_compact(obj); }

std::string reply_text(const nlohmann::ordered_json& v) { return dump_compact(v); }

void write_event_line(const nlohmann::json& obj) {
    std::string text = event_line_text(obj);
    if (text.empty()) return;
    EventOutput& out = event_output();
    std::lock_guard guard(out.lock);
    if (out.sink) {
        try {
            out.sink(text);
        } catch (...) {
        }
        return;
    }
    if (out.closed) return;
    try {
        text.push_back('\n');
    } catch (...) {
        return;
    }
    if (!write_all_stdout(text)) {
        out.closed = true;
        log_line("stdout closed; dropping event lines");
    }
}

void set_event_line_sink(std::function<void(std::string_view line)> sink) {
    EventOutput& out = event_output();
    std::lock_guard guard(out.lock);
    out.sink = std::move(sink);
}

nlohmann::json json_f32(float v) {
    if (!std::isfinite(v)) return nullptr;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    double d = static_cast<double>(v);
    if (ec == std::errc()) std::from_chars(buf, end, d);
    return d;
}

}  // namespace kiv
