// Signal processing of the recognition uplink: the reframer that turns captured float audio into
// fixed-length PCM16 little-endian frames at the session's target format, the onset probe that reports
// where the first sound and the first speech-level audio lie, and the Opus encoder that turns one PCM
// frame into length-prefixed 20 ms packets.
//
// Used by the uplink tasks of a recognition session (one reframer, one probe and at most one encoder
// per session), and for its sample conversion by the recording archive. No I/O besides the probe's one
// log line; nothing here is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

struct OpusEncoder;

namespace kiv::uplink_codec {

// Bytes of one frame of `frame_ms` milliseconds at the target format, rounded down to whole sample
// frames (a multiple of 2 × channels). 0 when any argument is 0.
std::uint64_t frame_bytes_for(std::uint32_t rate, std::uint16_t channels, std::uint32_t frame_ms);

// A float sample as 16-bit PCM: clamped to [-1, 1], times 32767, truncated toward zero; NaN gives 0.
std::int16_t to_pcm16(float x) noexcept;

// Samples of PCM16 little-endian bytes as floats (value × 2^-15); an odd trailing byte is ignored.
std::vector<float> pcm16le_to_samples(std::span<const std::uint8_t> bytes);

// Reports once per session where the first non-silent sample and the first 20 ms window with an RMS
// of at least 0.01 lie.
class AudioOnsetProbe {
public:
    // `rate` is the session's target rate (0 counts as 1).
    explicit AudioOnsetProbe(std::uint32_t rate);

    // Observes samples at the target format; gives the summary at most once per session.
    std::optional<std::string> observe(std::span<const float> samples);

    bool reported() const { return reported_; }

private:
    std::optional<std::uint64_t> digital_onset_;
    std::optional<std::uint64_t> speech_onset_;
    std::uint64_t samples_seen_ = 0;
    std::uint32_t rate_;
    float window_sum_ = 0.0f;
    std::uint32_t window_count_ = 0;
    bool reported_ = false;
};

using Frame = std::vector<std::uint8_t>;

// Downmixes (or duplicates a mono source to a stereo target), resamples by linear interpolation with an
// exact rational step, converts to PCM16 little-endian and cuts whole frames. The output does not depend
// on how the input is split across calls. Multi-channel audio is resampled per channel.
class AudioReframer {
public:
    // `frame_bytes` is rounded down to whole sample frames of the target; 0 means no frames at all.
    AudioReframer(std::uint32_t input_rate, std::uint16_t input_channels, std::uint32_t target_rate,
                  std::uint16_t target_channels, std::uint64_t frame_bytes);

    // Takes interleaved samples at the input format; gives the frames that became complete.
    std::vector<Frame> reframe_samples(std::string_view session_id, std::span<const float> samples,
                                       AudioOnsetProbe& probe);
    // At the end of the audio: gives the frames completed by the last held sample, if any.
    std::vector<Frame> flush(std::string_view session_id, AudioOnsetProbe& probe);
    // The whole frames in the pending bytes, oldest first.
    std::vector<Frame> drain_complete_frames();

    // PCM16 bytes not yet forming a whole frame (the caller pads and sends them at the end).
    const std::vector<std::uint8_t>& pending_bytes() const { return pending_; }
    std::vector<std::uint8_t> take_pending_bytes();

    std::uint64_t frame_bytes() const { return frame_bytes_; }

private:
    std::span<const float> convert_channels(std::span<const float> samples);
    void resample(std::span<const float> in);
    void emit(std::string_view session_id, AudioOnsetProbe& probe);

    std::vector<float> mono_;       // channel-converted input of the current call
    std::vector<float> resampled_;  // output of the current call
    std::vector<std::uint8_t> pending_;
    std::vector<float> last_;       // last input frame of the previous call (per channel)
    bool has_last_ = false;
    std::uint64_t step_num_ = 1;    // N: input rate / gcd
    std::uint64_t step_den_ = 1;    // D: target rate / gcd
    std::int64_t pos_ = 0;          // p, in frames of the current input
    std::uint64_t frac_ = 0;        // f, in units of 1/D frame
    bool pass_through_;
    std::uint64_t frame_bytes_;
    std::uint16_t input_channels_;
    std::uint16_t target_channels_;
    std::uint16_t stream_channels_;  // channels after channel conversion
};

// Encodes PCM16 frames as Opus (VOIP, 24 kbit/s, variable bit rate) in 20 ms packets, each written as
// a 16-bit big-endian length followed by the packet.
class OpusUplinkEncoder {
public:
    static Result<OpusUplinkEncoder> create(std::uint32_t sample_rate, std::uint16_t channels);

    // `pcm` must be a non-zero whole number of 20 ms packets of PCM16 little-endian samples.
    Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> pcm);

    std::uint32_t sample_rate() const { return rate_; }
    std::uint16_t channels() const { return channels_; }
    // Interleaved samples in one 20 ms packet.
    std::size_t packet_samples() const { return packet_samples_; }

private:
    struct Deleter {
        void operator()(OpusEncoder* e) const;
    };
    OpusUplinkEncoder(OpusEncoder* enc, std::uint32_t rate, std::uint16_t channels);

    std::unique_ptr<OpusEncoder, Deleter> enc_;
    std::vector<std::int16_t> scratch_;
    std::vector<std::uint8_t> out_;
    std::size_t packet_samples_;
    std::uint32_t rate_;
    std::uint16_t channels_;
};

}  // namespace kiv::uplink_codec
