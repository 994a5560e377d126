// The decode probe (POST /debug/replay-probe): decodes an audio file under a 30 s limit and reports its
// sample count, rate, channels and duration, so the shell can check a file before replaying it. Also
// the decoding on the blocking-task pool that the replay shares.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "diagnostics/audio_file.hpp"
#include "support/http_types.hpp"

namespace kiv::diagnostics {

// `read_audio_file` on the blocking-task pool. The outer error describes a failure of the task itself.
// Cancelling the caller does not stop the decoding; its result is then dropped.
boost::asio::awaitable<std::expected<Result<DecodedAudio>, std::string>> read_audio_file_on_pool(
    std::filesystem::path path);

boost::asio::awaitable<http::Response> debug_replay_probe(http::Request req);

}  // namespace kiv::diagnostics
