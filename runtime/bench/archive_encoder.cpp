// Cost of the recording archive's Ogg Opus encoding per second of audio, over one minute of input.
// The counter `cpu_per_audio_s` is the fraction of real time one stream costs.
//
// With KIV_BENCH_WAV_DIR=<dir> each input is also written there as input-<rate>-<channels>.wav, so a
// reference encoder can be timed on the very same audio, e.g.
//   opusenc --bitrate 32 --framesize 20 <dir>/input-48000-2.wav /dev/null
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "archive_encoder.hpp"

namespace {

using namespace kiv::archive_encoder;

// Sets the input length and also scales both counters, so the figures stay per second of audio if
// it changes.
constexpr int kSeconds = 60;

// Voice-like test signal: a gliding harmonic tone with a syllable envelope, plus a little noise.
std::vector<std::int16_t> make_input(std::uint32_t rate, int channels) {
    const std::size_t frames = std::size_t{rate} * kSeconds;
    // Samples are interleaved by frame: 48000 Hz stereo gives 2,880,000 frames and 5,760,000
    // samples.
    std::vector<std::int16_t> s(frames * static_cast<std::size_t>(channels));
    // A fixed seed gives the same noise on each run, so timings compare like with like.
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 300.0);
    double phase = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 140.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
        // The phase is summed step by step because the pitch glides between 100 and 180 Hz;
        // multiplying the current pitch by t would distort the glide.
        phase += 2 * M_PI * f0 / rate;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
        double v = 0;
        for (int h = 1; h <= 8; ++h) v += std::sin(phase * h) / h;
        // The second channel is at 80 % level with noise of its own, so the channels are not
        // identical. Clamping comes before the cast, as converting an out-of-range double to
        // int16_t is undefined.
        for (int c = 0; c < channels; ++c)
            s[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<std::int16_t>(std::clamp(6000.0 * env * v * (1.0 - 0.2 * c) + noise(rng), -32768.0, 32767.0));
    }
    return s;
}

void write_wav(const char* path, const std::vector<std::int16_t>& s, std::uint32_t rate, std::uint16_t channels) {
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t data = static_cast<std::uint32_t>(s.size() * 2);
    // Writes the bytes as they lie in memory, so the header is right only on a little-endian host,
    // as are the samples below.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes, so 36 of them count.
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(s.data()), data);
}

// Serves borrowed memory, which must outlive the reader. A read of 0 bytes marks the end.
class MemoryReader : public ByteReader {
public:
    explicit MemoryReader(std::span<const std::uint8_t> d) : d_(d) {}
    kiv::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        // pos_ never passes d_.size(), so the subtraction cannot wrap.
        const std::size_t n = std::min(buf.size(), d_.size() - pos_);
        if (n > 0) std::memcpy(buf.data(), d_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
};

// Drops the output and keeps its size, so no disk time enters the measurement.
class CountingSink : public ByteSink {
public:
    kiv::Status write_all(std::span<const std::uint8_t> b) override {
        bytes += b.size();
        return {};
    }
    std::size_t bytes = 0;
};

void BM_EncodeStream(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::uint16_t>(state.range(1));
    const auto input = make_input(rate, channels);
    if (const char* dir = std::getenv("KIV_BENCH_WAV_DIR"))
        write_wav(fmt::format("{}/input-{}-{}.wav", dir, rate, channels).c_str(), input, rate, channels);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size() * 2);
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        // A reader is used up after one pass, so each iteration starts with a new one over the
        // same bytes.
        MemoryReader raw(bytes);
        BufferedReader reader(raw);  // as the writer thread reads its source
        CountingSink sink;
        auto r = encode_stream(reader, sink, rate, channels);
        if (!r) state.SkipWithError(r.error().full().c_str());
        out_bytes = sink.bytes;
    }
    // The rate is audio seconds per CPU second, then inverted: 10 iterations in 3 s of CPU are 600
    // / 3 = 200, shown as 0.005.
    state.counters["cpu_per_audio_s"] =
        benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Size of the last pass, container included: 240000 bytes over 60 s are 32 kbit/s.
    state.counters["kbit_per_s"] = static_cast<double>(out_bytes) * 8.0 / kSeconds / 1000.0;
}

BENCHMARK(BM_EncodeStream)
    ->Args({48000, 1})
    ->Args({48000, 2})
    ->Args({44100, 2})
    ->Args({16000, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
