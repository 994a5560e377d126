// The uplink of a recognition session: reframing and pre-roll (audio task), encoding and writing
// (sender task), keep-alive pings and the stop frame.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "online_asr/common.hpp"
#include "online_asr/transport.hpp"
#include "online_asr/types.hpp"
#include "support/sync.hpp"
#include "uplink_codec.hpp"

namespace kiv::online_asr {

struct UplinkFrame {
    std::vector<std::uint8_t> pcm;                          // frame_bytes of PCM16 LE at the target format
    std::optional<std::vector<std::uint8_t>> encoded;       // a device frame's payload, passed on unchanged
};

struct UplinkAudio {
    UplinkFrame frame;
};
using UplinkMsg = std::variant<UplinkAudio, StopChunk>;

struct PingRequest {};

// Frames held back until the server is ready: 8 s of audio, at least one frame.
std::size_t pre_roll_capacity(std::uint32_t frame_ms);

struct AudioTaskParams {
    std::string session_id;
    std::uint64_t frame_bytes = 0;
    std::uint32_t input_rate = 0;
    std::uint16_t input_channels = 0;
    std::uint32_t target_rate = 16000;
    std::uint32_t frame_ms = 200;
    std::uint16_t target_channels = 1;
};

boost::asio::awaitable<void> audio_processing_task(AudioTaskParams params, rt::mpsc::Receiver<AudioChunk> audio_rx,
                                                   rt::mpsc::Sender<UplinkMsg> uplink_tx,
                                                   rt::watch::Receiver<bool> ready,
                                                   std::shared_ptr<UplinkShared> shared);

struct SenderTaskParams {
    std::string session_id;
    std::optional<CaretContext> cursor_context;
    bool debug = false;
    bool on_channel = false;
};

boost::asio::awaitable<void> ws_sender_task(SenderTaskParams params, std::unique_ptr<MessageSink> sink,
                                            rt::mpsc::Receiver<UplinkMsg> uplink_rx,
                                            rt::mpsc::Receiver<PingRequest> ping_rx,
                                            std::shared_ptr<UplinkShared> shared,
                                            std::optional<uplink_codec::OpusUplinkEncoder> encoder);

// Every second: queue a ping when nothing was written for 7 s.
boost::asio::awaitable<void> ping_scheduler(std::shared_ptr<UplinkShared> shared, rt::mpsc::Sender<PingRequest> ping_tx);

std::string build_stop_frame(const StopChunk& stop, const std::optional<CaretContext>& cursor_context);

}  // namespace kiv::online_asr
