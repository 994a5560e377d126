// The recorded-audio replay (POST /debug/replay-asr): decodes a recorded file and plays it through a
// recognition session of the same engine dictation uses, at real-time pace or as fast as the session's
// audio queue takes it, then answers with the session's outcome, counters and timestamps. No dictation
// session, capture device or archive is involved.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "support/http_types.hpp"

namespace kiv::diagnostics {

boost::asio::awaitable<http::Response> debug_replay_asr(http::Request req);

}  // namespace kiv::diagnostics
