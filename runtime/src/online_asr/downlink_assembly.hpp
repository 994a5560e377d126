// The downlink's bookkeeping for one session, apart from the socket: server messages become the
// transcript, event lines and the fields of the session's single outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "online_asr/transcript.hpp"
#include "online_asr/types.hpp"

namespace kiv::online_asr {

class DownlinkAssembly {
public:
    DownlinkAssembly(std::string session_id, bool debug);

    // One text message of the server; malformed and unknown messages are ignored. True when it is the
    // server's "ready".
    bool on_text(std::string_view text);

    // How the stream ended. Each writes its event lines and fills the outcome's text, error, close
    // reason and close code.
    void on_close(std::uint16_t code, std::string_view reason);
    void on_lost();
    void on_error(std::string_view text);

    // The outcome so far: transcript, error, close fields and the seen-flags (codec and counters are the
    // caller's).
    OnlineAsrResult take_result() { return std::move(result_); }

    const std::string& session_id() const { return sid_; }

private:
    struct SessionCloseMeta {
        std::optional<std::string> error_code;
        std::optional<std::string> category;
        std::optional<nlohmann::json> details;
    };

    void end_without_close(std::string_view reason, OnlineAsrError error);

    std::string sid_;
    bool debug_;
    std::string committed_;
    std::string partial_;
    std::optional<std::chrono::steady_clock::time_point> polish_done_at_;
    std::optional<OnlineAsrError> polish_error_;
    std::optional<SessionCloseMeta> meta_;
    PolishStreamBuffer polish_buf_;
    OnlineAsrResult result_;
};

}  // namespace kiv::online_asr
