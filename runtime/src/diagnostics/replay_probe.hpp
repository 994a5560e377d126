// The decode probe (POST /debug/replay-probe): decodes an audio file under a 30 s limit and reports its
// sample count, rate, channels and duration, so the shell can check a file before replaying it.
#pragma once


#include <boost/asio/awaitable.hpp>

#include "diagnostics/audio_file.hpp"
#include "support/http_types.hpp"

namespace kiv::diagnostics {

// What the probe and the replay say of a decoding job that threw: "task panicked: <what it threw>".
inline constexpr const char* kDecodeTaskPanicked = "task panicked";

boost::asio::awaitable<http::Response> debug_replay_probe(http::Request req);

}  // namespace kiv::diagnostics
