// The capture callback path per 10 ms block: callback count, level meter (try-lock), voice activity,
// archive push and recognition bridge push (each a copy try-sent into a bounded queue drained by a
// consumer thread), as a 32-bit float stream and as a 16-bit stream that converts first.
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture.hpp"
#include "support/sync.hpp"
#include "uplink_codec.hpp"

namespace {

using namespace kiv;

// A consumer's intake: a copy of the buffer, try-sent; dropped when the queue is full.
struct QueueTap {
    rt::mpsc::Sender<std::vector<float>> tx;
    void push(std::span<const float> s) { (void)tx.try_send(std::vector<float>(s.begin(), s.end())); }
};

struct Harness {
    capture::CaptureContext ctx;
    std::thread archive_drain;
    std::thread bridge_drain;

    Harness(std::size_t window) {
        auto [atx, arx] = rt::mpsc::channel<std::vector<float>>(256);
        auto [btx, brx] = rt::mpsc::channel<std::vector<float>>(500);
        ctx.level = std::make_shared<Mutex<level_meter::LevelBuffer>>(std::in_place, window);
        ctx.audio_activity = std::make_shared<std::atomic<bool>>(false);
        ctx.archive = capture::SampleTap::to(std::make_shared<QueueTap>(QueueTap{std::move(atx)}));
        ctx.bridge = capture::SampleTap::to(std::make_shared<QueueTap>(QueueTap{std::move(btx)}));
        ctx.callback_count = std::make_shared<std::atomic<std::uint64_t>>(0);
        archive_drain = std::thread([rx = std::move(arx)]() mutable { while (rx.blocking_recv()) {} });
        bridge_drain = std::thread([rx = std::move(brx)]() mutable { while (rx.blocking_recv()) {} });
    }
    ~Harness() {
        ctx = {};  // the last senders go: the drains end
        archive_drain.join();
        bridge_drain.join();
    }
};

std::vector<float> tone(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(static_cast<float>(i) * 0.0575f);
    return v;
}

// args: sample rate, channels
void BM_CaptureCallbackF32(benchmark::State& state) {
    const auto rate = static_cast<std::size_t>(state.range(0));
    const auto channels = static_cast<std::size_t>(state.range(1));
    Harness h(rate * channels);
    auto cb = capture::make_data_callback(platform::audio_io::SampleFormat::F32, h.ctx);
    auto& fn = std::get<0>(*cb);
    const auto block = tone(rate / 100 * channels);
    for (auto _ : state) fn(block);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per 10 ms block");
}
BENCHMARK(BM_CaptureCallbackF32)->Args({48000, 1})->Args({48000, 2})->Args({16000, 1});

void BM_CaptureCallbackI16(benchmark::State& state) {
    const auto rate = static_cast<std::size_t>(state.range(0));
    const auto channels = static_cast<std::size_t>(state.range(1));
    Harness h(rate * channels);
    auto cb = capture::make_data_callback(platform::audio_io::SampleFormat::I16, h.ctx);
    auto& fn = std::get<1>(*cb);
    const auto f = tone(rate / 100 * channels);
    std::vector<std::int16_t> block(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) block[i] = uplink_codec::to_pcm16(f[i]);
    for (auto _ : state) fn(block);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per 10 ms block");
}
BENCHMARK(BM_CaptureCallbackI16)->Args({48000, 1})->Args({48000, 2});

// The bookkeeping alone (no taps): count, level meter, activity.
void BM_RecordOnly(benchmark::State& state) {
    capture::CaptureContext ctx;
    ctx.level = std::make_shared<Mutex<level_meter::LevelBuffer>>(std::in_place, 48000);
    ctx.audio_activity = std::make_shared<std::atomic<bool>>(false);
    ctx.callback_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto block = tone(480);
    for (auto _ : state) capture::record_input_samples(ctx, block);
    state.SetLabel("per 10 ms block, 48 kHz mono");
}
BENCHMARK(BM_RecordOnly);

}  // namespace

BENCHMARK_MAIN();
