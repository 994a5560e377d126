// Late attachment of recognition (POST /sessions/{id}/online-asr/start): starts a recognition session
// for a dictation session that was started without one, hands it the audio the session's bridge has
// held (the last 8 s) and then the live audio, and keeps its handle in the session record.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "sessions/sessions.hpp"
#include "support/http_types.hpp"

namespace kiv::diagnostics {

boost::asio::awaitable<http::Response> attach_online_asr(sessions::State state, http::Request req);

}  // namespace kiv::diagnostics
