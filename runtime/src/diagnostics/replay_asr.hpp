// The recorded-audio replay (POST /debug/replay-asr): decodes a recorded file and plays it through a
// recognition session of the same engine dictation uses, at real-time pace or as fast as the session's
// audio queue takes it, then answers with the session's outcome, counters and timestamps. No dictation
// session, capture device or archive is involved.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "support/http_types.hpp"

namespace kiv::diagnostics {

boost::asio::awaitable<http::Response> debug_replay_asr(http::Request req);

// How long a replay waits for the session's outcome: 60 s unless a test has shortened it.
std::chrono::milliseconds replay_outcome_limit();
void set_replay_outcome_limit(std::chrono::milliseconds limit);

}  // namespace kiv::diagnostics
