// JSON written by the runtime: event lines on standard output and reply bodies.
//
// Event lines are compact JSON objects with their members in byte order of the keys (`nlohmann::json`
// keeps its members sorted), UTF-8 written as is, invalid UTF-8 replaced by U+FFFD, non-finite numbers
// as null. Every emitter writes through `write_event_line`, which keeps concurrent lines whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv {

// The event line for `obj`, without the line feed. Never throws (empty only if memory ran out).
std::string event_line_text(const nlohmann::json& obj);

// Writes `obj` and a line feed to standard output through one background writer (see LineWriter), in
// the order of the calls; concurrent lines never interleave and the caller never waits for the reader.
// When the reader falls behind by more than the writer's queue, lines are dropped and one log line
// counts them. When standard output cannot be written (the reader went away), the line is dropped, one
// log line says so, and every later line is dropped silently. Never throws.
void write_event_line(const nlohmann::json& obj);

// Starts the writer of standard output now, so the first line does not wait for its thread to start.
void start_event_line_writer();

// Test hook: while set, lines (without the line feed) go to `sink` instead of standard output, called
// at once on the writing thread under the event-line lock (so the sink must not write event lines itself). nullptr restores stdout.
void set_event_line_sink(std::function<void(std::string_view line)> sink);

// A JSON number that prints as the shortest decimal of the float (0.4f prints 0.4); null if not finite.
nlohmann::json json_f32(float v);

// Compact text of a reply body with members in their declared order. Never throws.
std::string reply_text(const nlohmann::ordered_json& v);

}  // namespace kiv
