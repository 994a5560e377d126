/*
 * Turns JSON values into compact text and sends event lines to the sink when one is set, otherwise
 * to a background writer on standard output. An event is serialized before the sink lock is taken,
 * and that lock is released before the writer, which has its own, gets the line. The sink holder
 * and the writer are made on first use and stay until the process ends.
 */
#include "support/json_out.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <unistd.h>

#include "support/line_writer.hpp"
#include "support/log.hpp"

namespace kiv {

namespace {

struct EventOutput {
    std::mutex lock;  // guards `sink`
    std::function<void(std::string_view)> sink;
};

EventOutput& event_output() {
    // Never destroyed: detached threads may still write lines while the process exits.
    static EventOutput* out = new EventOutput;
    return *out;
}

LineWriter::Options stdout_options() {
    LineWriter::Options o;
    o.fd = STDOUT_FILENO;
    o.thread_name = "kiv-event-writer";
    o.on_drops = [](std::size_t n) { log_line("standard output is not being read; {} event lines dropped", n); };
    o.on_closed = [] { log_line("stdout closed; dropping event lines"); };
    return o;
}

LineWriter& stdout_writer() {
    static LineWriter& w = LineWriter::create(stdout_options());
    return w;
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
    {
        std::lock_guard guard(out.lock);
        if (out.sink) {
            try {
                // A sink that throws still counts as having taken the line, which does not go to
                // standard output as well.
                out.sink(text);
            } catch (...) {
            }
            return;
        }
    }
    stdout_writer().write(text);
}

void start_event_line_writer() { stdout_writer().start(); }

void set_event_line_sink(std::function<void(std::string_view line)> sink) {
    EventOutput& out = event_output();
    std::lock_guard guard(out.lock);
    out.sink = std::move(sink);
}

nlohmann::json json_f32(float v) {
    if (!std::isfinite(v)) return nullptr;
    char buf[64];
    // The shortest text that reads back as the same float is parsed again as a double: 0.4f cast
    // directly would print as 0.4000000059604645, while "0.4" gives the double that prints 0.4.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    double d = static_cast<double>(v);
    if (ec == std::errc()) std::from_chars(buf, end, d);
    return d;
}

}  // namespace kiv
