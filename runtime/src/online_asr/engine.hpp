// The recognition session engine: starts a session's uplink and connection tasks over a fresh
// WebSocket, an adopted warm socket or the persistent channel, and hands back the handle and the tap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "online_asr/common.hpp"
#include "online_asr/transport.hpp"
#include "online_asr/types.hpp"
#include "support/mutex.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace kiv::online_asr {

// Whether a persistent-channel session was claimed and can still be cancelled.
struct ChannelCancelState {
    enum class Kind { Pending, Armed, Aborted };
    Kind kind = Kind::Pending;
    std::function<void()> cancel;  // Armed: cancels the claimed channel session
};

// The sending half of a session's audio queue (capacity 500).
using WsTap = rt::mpsc::Sender<AudioChunk>;

inline constexpr std::size_t kAudioQueueCapacity = 500;
inline constexpr std::size_t kUplinkQueueCapacity = 64;
inline constexpr std::size_t kPingQueueCapacity = 4;

// A running recognition session. Dropping it aborts the session.
class OnlineAsrHandle {
public:
    OnlineAsrHandle() = default;
    OnlineAsrHandle(rt::oneshot::Receiver<OnlineAsrResult> result_rx,
                    std::shared_ptr<Mutex<ChannelCancelState>> cancel_state,
                    std::vector<rt::JoinHandle<void>> tasks, std::shared_ptr<UplinkShared> counters);
    OnlineAsrHandle(OnlineAsrHandle&&) noexcept = default;
    OnlineAsrHandle& operator=(OnlineAsrHandle&& o) noexcept;
    ~OnlineAsrHandle();

    // The receiver of the session's single outcome; a caller takes it out to await it.
    std::optional<rt::oneshot::Receiver<OnlineAsrResult>> result_rx;

    // Cancels a claimed channel session and requests abortion of the session's tasks. Idempotent.
    void abort() const;

    // Uplink byte counters: PCM generated, PCM sent, bytes sent on the wire.
    std::uint64_t pcm_bytes_generated() const;
    std::uint64_t pcm_bytes_sent() const;
    std::uint64_t wire_bytes_sent() const;

private:
    std::shared_ptr<Mutex<ChannelCancelState>> cancel_state_;
    std::shared_ptr<std::vector<rt::JoinHandle<void>>> tasks_;  // uplink processing task, connection task
    std::shared_ptr<UplinkShared> counters_;
};

struct StartedSession {
    OnlineAsrHandle handle;
    WsTap tap;
    bool warm_adopted = false;       // the session runs on the warm socket it named
    bool warm_server_ready = false;  // ... whose server had said it was ready
};

// What a session asks of its transport.
struct TransportWish {
    bool channel = false;                         // the persistent channel
    std::optional<std::uint64_t> warm_handle_id;  // the warm socket with this id
    WarmClaim warm_claim;                         // what the warm socket's claim frame carries
};

// The one choice of a session's transport, then its start: the idle persistent channel when asked for;
// else the warm socket the wish names, when it is still live and was opened for the session's settings;
// else a fresh connection (which first waits briefly for a connecting channel when the channel was asked
// for and no warm socket was adopted). Must run on the async runtime. `input_*` is the format of the
// audio that will arrive through the tap.
boost::asio::awaitable<StartedSession> start_session(OnlineAsrConfig config, std::uint32_t input_sample_rate,
                                                     std::uint16_t input_channels, TransportWish wish);

// Starts the session's tasks over the given transport (a fresh connection when neither a warm socket nor
// a channel session is given).
StartedSession start_transport(OnlineAsrConfig config, std::uint32_t input_sample_rate,
                               std::uint16_t input_channels, std::optional<ClaimedWarmSession> warm,
                               std::optional<ChannelSession> channel, bool wait_for_channel);

// True when the uplink will be Opus for these settings.
bool opus_uplink_possible(bool opus_uplink, std::uint32_t sample_rate, std::uint16_t channels, std::uint32_t frame_ms);

// The start frame, compact with sorted keys. `on_channel` adds "warm": false.
std::string build_start_frame(std::string_view language, bool ready_event, bool opus,
                              const std::optional<std::string>& scene_id,
                              const std::optional<CaretContext>& cursor_context,
                              const std::optional<std::string>& voice_ui, bool on_channel = false);

// The "Host" header for `ws_url`: the URL's host without port, else the default host.
std::string host_header_for(std::string_view ws_url);

// The upgrade request of a cold connect (headers in the service's order).
Result<ws::ClientRequest> build_upgrade_request(std::string_view ws_url, std::string_view session_token);

// A warm connection is adopted only when it was opened with the session's token, URL, language and
// uplink codec; otherwise it is closed (1000) and dropped here.
bool warm_matches(const ClaimedWarmSession& warm, const OnlineAsrConfig& config);
void drop_unless_matching(std::optional<ClaimedWarmSession>& warm, const OnlineAsrConfig& config);

// Sends the failure outcome of a session whose connection never came up, with its event lines.
void report_connect_failure(std::string_view session_id, rt::oneshot::Sender<OnlineAsrResult>& result_tx,
                            std::string_view code, std::string message);

}  // namespace kiv::online_asr
