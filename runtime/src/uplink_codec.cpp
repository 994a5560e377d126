/*
 * Turns captured float audio into fixed-length PCM16 frames and, where wanted, packs those frames
 * as Opus. Within a reframer call the samples go through channel conversion, then resampling, then
 * past the onset probe, and end as bytes in pending_, from which whole frames are cut. The read
 * position, the last input frame and the pending bytes carry over between calls, so one reframer
 * must see one stream in order. At the end of the audio, flush has to run before
 * take_pending_bytes, because it can still add samples behind the bytes already waiting.
 */
#include "uplink_codec.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opus/opus.h>

#include "support/log.hpp"

namespace kiv::uplink_codec {

namespace {

// The onset is a sample index, turned into milliseconds rounded down: index 8000 at rate 16000
// gives "500ms". The rate must not be 0, which the probe's constructor ensures.
std::string onset_text(const std::optional<std::uint64_t>& onset, std::uint32_t rate, std::uint64_t elapsed_ms) {
    if (onset) return fmt::format("{}ms", *onset * 1000 / rate);
    return fmt::format("none in {}ms", elapsed_ms);
}

}  // namespace

std::uint64_t frame_bytes_for(std::uint32_t rate, std::uint16_t channels, std::uint32_t frame_ms) {
    if (rate == 0 || channels == 0 || frame_ms == 0) return 0;
    // Two bytes per sample over 1000 ms reduces to a division by 500: 16000 Hz mono for 20 ms
    // gives 640 bytes. The 64-bit first factor keeps the product from being computed in 32 bits.
    const std::uint64_t bytes = std::uint64_t{rate} * channels * frame_ms / 500;
    const std::uint64_t unit = 2ull * channels;
    // At 11025 Hz mono, 20 ms come to 441 bytes, which would split a sample, so the result is 440.
    return bytes / unit * unit;
}

std::int16_t to_pcm16(float x) noexcept {
    // This has to come before the cast: clamp lets NaN through, and converting NaN to an integer
    // is undefined.
    if (std::isnan(x)) return 0;
    x = std::clamp(x, -1.0f, 1.0f);
    // The scale is the same on both sides of zero, so -1.0 gives -32767 and -32768 is never
    // produced.
    return static_cast<std::int16_t>(x * 32767.0f);
}

std::vector<float> pcm16le_to_samples(std::span<const std::uint8_t> bytes) {
    std::vector<float> out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The cast by way of the unsigned type keeps the bit pattern and brings back the sign:
        // bytes 00 80 form 0x8000, which is -32768 and becomes -1.0.
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
        out.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// AudioOnsetProbe

AudioOnsetProbe::AudioOnsetProbe(std::uint32_t rate) : rate_(std::max<std::uint32_t>(rate, 1)) {}

// Window sum and count live in the object, so a window may span several calls and buffer sizes do
// not shift the window borders. The whole buffer is scanned before deciding whether to report;
// once reported, later calls return at once.
std::optional<std::string> AudioOnsetProbe::observe(std::span<const float> samples) {
    if (reported_) return std::nullopt;
    // 320 samples at rate 16000. The lower bound of 1 matters for rates below 50, where the
    // division gives 0.
    const std::uint32_t window = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(std::uint64_t{rate_} * 20 / 1000), 1);
    for (float x : samples) {
        if (!digital_onset_ && std::fabs(x) > 0.0001f) digital_onset_ = samples_seen_;
        window_sum_ += x * x;
        window_count_ += 1;
        if (window_count_ >= window) {
            // Windows lie end to end and do not overlap. The current sample is not yet counted in
            // samples_seen_, hence the + 1 for the window's first index: at rate 16000 the second
            // window ends at index 639 and starts at 320, which is 20 ms.
            if (!speech_onset_ && std::sqrt(window_sum_ / static_cast<float>(window_count_)) >= 0.01f)
                speech_onset_ = samples_seen_ - window + 1;
            window_sum_ = 0.0f;
            window_count_ = 0;
        }
        ++samples_seen_;
    }
    const std::uint64_t elapsed = samples_seen_ * 1000 / rate_;
    // The report waits for speech, or for three seconds of audio without it; in the latter case
    // the missing onsets read "none in ...ms".
    if (elapsed < 3000 && !speech_onset_) return std::nullopt;
    reported_ = true;
    return fmt::format("onset: leading digital silence {}, first speech-level audio at {}",
                       onset_text(digital_onset_, rate_, elapsed), onset_text(speech_onset_, rate_, elapsed));
}

// ---------------------------------------------------------------------------------------------------
// AudioReframer

AudioReframer::AudioReframer(std::uint32_t input_rate, std::uint16_t input_channels, std::uint32_t target_rate,
                             std::uint16_t target_channels, std::uint64_t frame_bytes)
    : pass_through_(input_rate == 0 || target_rate == 0 || input_rate == target_rate),
      input_channels_(std::max<std::uint16_t>(input_channels, 1)),
      target_channels_(std::max<std::uint16_t>(target_channels, 1)) {
    // A frame must not end inside a sample or between left and right: for a stereo target the unit
    // is 4, so 1023 bytes become 1020.
    const std::uint64_t unit = 2ull * target_channels_;
    frame_bytes_ = frame_bytes / unit * unit;
    if (!pass_through_) {
        // Whole numbers keep the position free of rounding drift. 44100 to 16000 has the divisor
        // 100 and gives the step 441/160; 48000 to 16000 gives 3/1.
        const std::uint64_t g = std::gcd(std::uint64_t{input_rate}, std::uint64_t{target_rate});
        step_num_ = input_rate / g;
        step_den_ = target_rate / g;
    }
    // These cases must match those in convert_channels, since resample uses stream_channels_ as
    // its stride through what that method returns.
    if (input_channels_ > 1 && target_channels_ == 1)
        stream_channels_ = 1;
    else if (input_channels_ == 1 && target_channels_ == 2)
        stream_channels_ = 2;
    else
        stream_channels_ = input_channels_;
    last_.assign(stream_channels_, 0.0f);
    pending_.reserve(static_cast<std::size_t>(2 * frame_bytes_));
}

// Returns a view of mono_, or of the caller's own samples when nothing is converted. It holds only
// until the next call and as long as the input lives.
std::span<const float> AudioReframer::convert_channels(std::span<const float> in) {
    mono_.clear();
    if (input_channels_ > 1 && target_channels_ == 1) {
        const std::size_t ch = input_channels_;
        const float scale = 1.0f / static_cast<float>(ch);
        mono_.reserve((in.size() + ch - 1) / ch);
        for (std::size_t i = 0; i < in.size(); i += ch) {
            float sum = 0.0f;
            // The bound keeps an incomplete last group inside the input; its sum is still scaled
            // by the full channel count.
            for (std::size_t c = i; c < std::min(i + ch, in.size()); ++c) sum += in[c];
            mono_.push_back(scale * sum);
        }
        return mono_;
    }
    if (input_channels_ == 1 && target_channels_ == 2) {
        mono_.reserve(in.size() * 2);
        for (float x : in) {
            mono_.push_back(x);
            mono_.push_back(x);
        }
        return mono_;
    }
    return in;
}

// Each output lies at pos_ + frac_/step_den_ in the current input, where frame -1 is the last
// frame of the previous call. Output is appended, so the callers clear resampled_ first.
void AudioReframer::resample(std::span<const float> in) {
    if (pass_through_) {
        resampled_.insert(resampled_.end(), in.begin(), in.end());
        return;
    }
    const std::size_t cs = stream_channels_;
    const auto len = static_cast<std::int64_t>(in.size() / cs);
    // Without a whole frame the position and the held frame must stay as they are; the copy of the
    // last frame below would read before the start of the input.
    if (len == 0) return;
    resampled_.reserve((static_cast<std::uint64_t>(len) * step_den_ / step_num_ + 2) * cs);
    const float den = static_cast<float>(step_den_);
    while (pos_ < len) {
        // A position exactly on the last frame needs no neighbour and is still put out. One beyond
        // it waits, and the subtraction at the end turns it into pos_ == -1 with a non-zero
        // fraction.
        if (frac_ != 0 && pos_ + 1 >= len) break;  // the next input frame is needed
        const float t = static_cast<float>(frac_) / den;
        for (std::size_t c = 0; c < cs; ++c) {
            float s = pos_ < 0 ? (has_last_ ? last_[c] : in[c]) : in[static_cast<std::size_t>(pos_) * cs + c];
            if (frac_ != 0) s = s + t * (in[static_cast<std::size_t>(pos_ + 1) * cs + c] - s);
            resampled_.push_back(s);
        }
        // Advances by the fraction step_num_/step_den_ with carry: with 441/160 and frac_ 0, the
        // position moves 2 frames and frac_ becomes 121.
        const std::uint64_t adv = step_num_ + frac_;
        pos_ += static_cast<std::int64_t>(adv / step_den_);
        frac_ = adv % step_den_;
    }
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>((len - 1) * static_cast<std::int64_t>(cs)), cs,
                last_.begin());
    has_last_ = true;
    // Makes the position relative to the next input. With step 3/1 and 4 frames, outputs come from
    // 0 and 3, the next is due at 6, and so the next call starts at its frame 2. The result is
    // never below -1.
    pos_ -= len;
}

void AudioReframer::emit(std::string_view session_id, AudioOnsetProbe& probe) {
    // The probe gets the float samples before conversion, and gets them even when a frame size of
    // 0 means that no bytes are kept.
    if (auto summary = probe.observe(resampled_)) log_area("capture", "{} {}", session_id, *summary);
    if (frame_bytes_ == 0) return;
    for (float x : resampled_) {
        const auto v = static_cast<std::uint16_t>(to_pcm16(x));
        pending_.push_back(static_cast<std::uint8_t>(v & 0xff));
        pending_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
}

std::vector<Frame> AudioReframer::reframe_samples(std::string_view session_id, std::span<const float> samples,
                                                  AudioOnsetProbe& probe) {
    resampled_.clear();
    resample(convert_channels(samples));
    emit(session_id, probe);
    return drain_complete_frames();
}

std::vector<Frame> AudioReframer::flush(std::string_view session_id, AudioOnsetProbe& probe) {
    resampled_.clear();
    // Only this state means that resample stopped short of an output for want of a right
    // neighbour. Any other position lies past the audio or had no output waiting.
    if (pass_through_ || pos_ != -1 || frac_ == 0) return {};
    // An output sample falls between the last input frame and one that will never come.
    const std::uint64_t adv = step_num_ + frac_;
    // The same step as in resample, taken from frame -1. For 24000 to 16000 (3/2) with frac_ 1,
    // adv is 4, so pos_ becomes 1 and frac_ 0, and a second flush gives nothing.
    pos_ = static_cast<std::int64_t>(adv / step_den_) - 1;
    frac_ = adv % step_den_;
    if (!has_last_) return {};
    // With no right neighbour to interpolate towards, the held frame is repeated as it is.
    resampled_.assign(last_.begin(), last_.end());
    emit(session_id, probe);
    return drain_complete_frames();
}

std::vector<Frame> AudioReframer::drain_complete_frames() {
    std::vector<Frame> frames;
    // The zero check also guards the division below.
    if (frame_bytes_ == 0 || pending_.size() < frame_bytes_) return frames;
    const std::size_t fb = static_cast<std::size_t>(frame_bytes_);
    const std::size_t count = pending_.size() / fb;
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto* begin = pending_.data() + i * fb;
        frames.emplace_back(begin, begin + fb);
    }
    // Removed in one go after all the copies, since begin points into this buffer. With 640-byte
    // frames and 1500 bytes pending, two frames leave and 220 bytes stay.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count * fb));
    return frames;
}

std::vector<std::uint8_t> AudioReframer::take_pending_bytes() {
    std::vector<std::uint8_t> out(pending_.begin(), pending_.end());
    pending_.clear();
    return out;
}

// ---------------------------------------------------------------------------------------------------
// OpusUplinkEncoder

void OpusUplinkEncoder::Deleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

// Takes ownership of enc. A packet holds rate / 50 samples per channel: 48000 Hz stereo gives
// 1920. The 1500 bytes of out_ are the size limit given to Opus for one packet, well within the
// 16-bit length prefix.
OpusUplinkEncoder::OpusUplinkEncoder(OpusEncoder* enc, std::uint32_t rate, std::uint16_t channels)
    : enc_(enc), packet_samples_(std::size_t{channels} * (rate / 50)), rate_(rate), channels_(channels) {
    scratch_.resize(packet_samples_);
    out_.resize(1500);
}

Result<OpusUplinkEncoder> OpusUplinkEncoder::create(std::uint32_t sample_rate, std::uint16_t channels) {
    // The sampling rates Opus accepts. Each divides evenly by 50, so a 20 ms packet is a whole
    // number of samples.
    switch (sample_rate) {
        case 8000: case 12000: case 16000: case 24000: case 48000: break;
        default: return failf("Unsupported Opus rate {}", sample_rate);
    }
    if (channels != 1 && channels != 2) return failf("Unsupported Opus channel count {}", channels);
    int err = OPUS_OK;
    OpusEncoder* raw = opus_encoder_create(static_cast<opus_int32>(sample_rate), channels,
                                           OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK || raw == nullptr)
        return fail(Error(opus_strerror(err)).context("create Opus uplink encoder"));
    // Wrapped before the settings are made, so that a failing setting destroys the encoder on
    // return.
    OpusUplinkEncoder enc(raw, sample_rate, channels);
    if (int r = opus_encoder_ctl(raw, OPUS_SET_BITRATE(24000)); r != OPUS_OK) return fail(opus_strerror(r));
    if (int r = opus_encoder_ctl(raw, OPUS_SET_VBR(1)); r != OPUS_OK) return fail(opus_strerror(r));
    return enc;
}

Result<std::vector<std::uint8_t>> OpusUplinkEncoder::encode_frame(std::span<const std::uint8_t> pcm) {
    const std::size_t packet_bytes = 2 * packet_samples_;
    // Empty input needs its own check, because 0 leaves no remainder and would pass as a whole
    // number of packets.
    if (pcm.empty() || pcm.size() % packet_bytes != 0)
        return failf("PCM frame of {} bytes is not a whole number of 20 ms packets", pcm.size());
    std::vector<std::uint8_t> payload;
    payload.reserve(pcm.size() / 8);
    // Opus counts samples per channel here, not interleaved ones: 960 for 48000 Hz stereo, where
    // packet_samples_ is 1920.
    const int frame_size = static_cast<int>(rate_ / 50);
    for (std::size_t off = 0; off < pcm.size(); off += packet_bytes) {
        const std::uint8_t* p = pcm.data() + off;
        for (std::size_t i = 0; i < packet_samples_; ++i)
            scratch_[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
        const opus_int32 n = opus_encode(enc_.get(), scratch_.data(), frame_size, out_.data(),
                                         static_cast<opus_int32>(out_.size()));
        // The packets already encoded in this call are dropped with payload, so the caller gets
        // the whole frame or an error.
        if (n < 0) return fail(Error(opus_strerror(n)).context("Opus encode"));
        // High byte first, unlike the PCM: a packet of 300 bytes is prefixed with 01 2c.
        payload.push_back(static_cast<std::uint8_t>(n >> 8));
        payload.push_back(static_cast<std::uint8_t>(n & 0xff));
        payload.insert(payload.end(), out_.begin(), out_.begin() + n);
    }
    return payload;
}

}  // namespace kiv::uplink_codec
