// Cost of the recognition uplink per second of audio: 48 kHz stereo capture in 10 ms callbacks,
// reframed to 16 kHz mono 200 ms PCM16 frames, with and without Opus encoding (24 kbit/s).
// The counter `cpu_per_audio_s` is the fraction of real time one session costs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "uplink_codec.hpp"

namespace {

using namespace kiv::uplink_codec;

constexpr int kSeconds = 10;

// Returns interleaved samples: 10 s of 48 kHz stereo is 480000 frames, or 960000 floats. The fixed
// seed gives each run the same input.
std::vector<float> make_input(std::uint32_t rate, int channels) {
    const std::size_t frames = std::size_t{rate} * kSeconds;
    std::vector<float> s(frames * static_cast<std::size_t>(channels));
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    double phase = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The pitch swings between 100 and 180 Hz. Adding up the phase step by step keeps the wave
        // continuous while the frequency changes.
        phase += 2 * M_PI * (140.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t)) / rate;
        double v = 0;
        // Eight harmonics weighted 1/h sum to at most about 2.72, so the tone stays below 0.55
        // after the 0.2 scaling. That leaves ample room for the noise before full scale.
        for (int h = 1; h <= 8; ++h) v += std::sin(phase * h) / h;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
        for (int c = 0; c < channels; ++c)
            s[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(0.2 * env * v) + noise(rng);
    }
    return s;
}

void run_uplink(benchmark::State& state, bool opus) {
    const auto input = make_input(48000, 2);
    const std::size_t callback = 480 * 2;  // 10 ms of 48 kHz stereo
    std::size_t wire = 0;
    for (auto _ : state) {
        // The reframer, probe and encoder are rebuilt each iteration, so no leftover audio or
        // codec state carries over. The encoder is created in the PCM case too, so both variants
        // pay for its set-up.
        AudioReframer reframer(48000, 2, 16000, 1, frame_bytes_for(16000, 1, 200));
        AudioOnsetProbe probe(16000);
        auto encoder = OpusUplinkEncoder::create(16000, 1);
        // Reset here so that the counter describes a single pass, however many iterations run.
        wire = 0;
        // The input divides evenly into 1000 callbacks of 960 floats, which keeps each subspan in
        // range.
        for (std::size_t off = 0; off < input.size(); off += callback) {
            for (auto& frame : reframer.reframe_samples("bench", std::span(input).subspan(off, callback), probe)) {
                if (opus) {
                    auto payload = encoder->encode_frame(frame);
                    wire += payload ? payload->size() : 0;
                } else {
                    wire += frame.size();
                }
                benchmark::DoNotOptimize(frame.data());
            }
        }
    }
    // Rate plus invert yields elapsed time divided by audio seconds: 10 iterations taking 0.5 s
    // give 0.5 / 100 = 0.005.
    state.counters["cpu_per_audio_s"] =
        benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // For scale, 10 s of 16 kHz mono PCM16 is 320000 bytes, which comes to 256 kbit/s.
    state.counters["kbit_per_s"] = static_cast<double>(wire) * 8.0 / kSeconds / 1000.0;
}

void BM_ReframePcm(benchmark::State& state) { run_uplink(state, false); }
void BM_ReframeOpus(benchmark::State& state) { run_uplink(state, true); }

// The encoder alone on ready 16 kHz mono frames.
void BM_OpusEncodeFrame(benchmark::State& state) {
    const auto input = make_input(16000, 1);
    std::vector<std::uint8_t> pcm(input.size() * 2);
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Going through the unsigned type makes the byte split plain for negatives: -0.5 becomes
        // -16383, or 0xc001, stored low byte first as 01 c0.
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(input[i] * 32767.0f));
        pcm[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        pcm[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    // Created once outside the loop, so set-up is not timed and the encoder's state runs on from
    // one iteration to the next.
    auto encoder = OpusUplinkEncoder::create(16000, 1);
    for (auto _ : state) {
        // 6400 bytes are 3200 samples, or 200 ms; the 320000 bytes of input make exactly 50
        // frames.
        for (std::size_t off = 0; off < pcm.size(); off += 6400) {
            auto payload = encoder->encode_frame(std::span(pcm).subspan(off, 6400));
            benchmark::DoNotOptimize(payload);
        }
    }
    state.counters["cpu_per_audio_s"] =
        benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ReframePcm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReframeOpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusEncodeFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
