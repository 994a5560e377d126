// The downlink of a recognition session: server messages to transcript, event lines and the outcome.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "online_asr/common.hpp"
#include "online_asr/transport.hpp"
#include "online_asr/types.hpp"
#include "support/sync.hpp"

namespace kiv::online_asr {

// Decides readiness exactly once (the server's "ready" or the engine's time-out).
class ServerReadyGate {
public:
    ServerReadyGate(std::shared_ptr<rt::watch::Sender<bool>> ready, std::uint64_t ws_connected_at,
                    std::uint64_t start_frame_sent_at);
    // True for the one call that opened the gate; that call sets readiness and writes "asr-ready".
    bool open(std::string_view session_id) const;

private:
    std::shared_ptr<rt::watch::Sender<bool>> ready_;
    std::shared_ptr<std::atomic<bool>> opened_;
    std::uint64_t ws_connected_at_;
    std::uint64_t start_frame_sent_at_;
};

// Reads the stream until it ends and sends the one result (unless aborted first).
boost::asio::awaitable<void> ws_recv_task(std::string session_id, std::unique_ptr<MessageStream> stream,
                                          rt::oneshot::Sender<OnlineAsrResult> result_tx,
                                          std::optional<ServerReadyGate> gate, std::shared_ptr<UplinkShared> shared,
                                          bool opus, bool debug);

}  // namespace kiv::online_asr
