/*
 * Reads one session's messages until a close, an error or the end of the stream, and turns them
 * into a single result. DownlinkAssembly collects the content, while the gate announces readiness
 * at the first text the assembly accepts for it. After the loop the task waits briefly for a stop
 * frame still being written, then copies the uplink's shared counters into the result and sends
 * it.
 */
#include "online_asr/downlink.hpp"

#include "online_asr/downlink_assembly.hpp"
#include "online_asr/events.hpp"
#include "support/runtime.hpp"

namespace kiv::online_asr {

namespace {
// How long a result waits for a stop frame whose write is still under way.
constexpr std::chrono::milliseconds kStopSettleWait{250};
}  // namespace

ServerReadyGate::ServerReadyGate(std::shared_ptr<rt::watch::Sender<bool>> ready, std::uint64_t ws_connected_at,
                                 std::uint64_t start_frame_sent_at)
    : ready_(std::move(ready)),
      opened_(std::make_shared<std::atomic<bool>>(false)),
      ws_connected_at_(ws_connected_at),
      start_frame_sent_at_(start_frame_sent_at) {}

bool ServerReadyGate::open(std::string_view session_id) const {
    bool expected = false;
    // opened_ is held through a shared pointer, so copies of a gate share it; the exchange lets
    // exactly one caller through, and the others return false.
    if (!opened_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    const std::uint64_t ready_at = now_epoch_ms();
    ready_->send(true);
    emit_asr_ready(session_id, ws_connected_at_, start_frame_sent_at_, ready_at);
    return true;
}

boost::asio::awaitable<void> ws_recv_task(std::string sid, std::unique_ptr<MessageStream> stream,
                                          rt::oneshot::Sender<OnlineAsrResult> result_tx,
                                          std::optional<ServerReadyGate> gate, std::shared_ptr<UplinkShared> shared,
                                          bool opus, bool debug) {
    DownlinkAssembly assembly(std::move(sid), debug);
    for (;;) {
        // Without an item the stream has ended with no Close message, which counts as a lost
        // connection.
        auto item = co_await stream->next();
        if (!item) {
            assembly.on_lost();
            break;
        }
        const ws::Message& m = *item;
        if (m.kind == ws::Message::Kind::Error) {
            if (m.error_code == "connection_lost") {
                assembly.on_lost();
            } else {
                assembly.on_error(m.data);
            }
            break;
        }
        if (m.kind == ws::Message::Kind::Close) {
            assembly.on_close(m.close_code(), m.data);
            break;
        }
        if (m.kind != ws::Message::Kind::Text) continue;  // binary, ping and pong frames
        // on_text() stands first so that every text reaches the assembly, also once the gate is
        // gone.
        if (assembly.on_text(m.data) && gate) {
            auto g = std::move(*gate);
            gate.reset();
            g.open(assembly.session_id());
        }
    }

    // The service may answer the stop before the uplink has seen its write complete: the result waits
    // for that write a little, so that it (and the "stop-sent" line) counts the stop that went out.
    const auto settle_until = std::chrono::steady_clock::now() + kStopSettleWait;
    for (;;) {
        // The ticket is taken before the flag is read, so a notification arriving between the
        // check and the wait is not missed.
        auto ticket = shared->stop_settled.prepare();
        if (!shared->stop_writing.load(std::memory_order_acquire)) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= settle_until) break;
        // Each round waits only for what is left of the fixed limit: after a wake-up at 100 ms,
        // 150 ms remain.
        auto settled = rt::with_timeout(settle_until - now, shared->stop_settled.wait(ticket));
        if (!co_await std::move(settled)) break;
    }

    OnlineAsrResult result = assembly.take_result();
    result.uplink_codec = opus ? "opus" : "pcm_s16le";
    // The counters hold bytes of 16-bit PCM, so 3200 bytes are 1600 samples; the wire count below
    // stays in bytes.
    result.audio_samples_generated = shared->generated.load(std::memory_order_relaxed) / 2;
    result.audio_samples_overflowed = shared->overflowed.load(std::memory_order_relaxed) / 2;
    result.audio_samples_sent = shared->sent_pcm.load(std::memory_order_relaxed) / 2;
    result.audio_wire_bytes_sent = shared->sent_wire.load(std::memory_order_relaxed);
    result.stop_sent = shared->stop_sent.load(std::memory_order_acquire);
    result_tx.send(std::move(result));
}

}  // namespace kiv::online_asr
