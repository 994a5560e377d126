// Cost of a recognition session's uplink tasks per second of audio: 48 kHz stereo capture in 10 ms
// blocks through the audio queue, reframing to 16 kHz mono 200 ms frames, pre-roll-free sending, and
// either PCM16 or Opus (24 kbit/s) payloads written to a sink that discards them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "online_asr/uplink.hpp"
#include "support/json_out.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace {

using namespace kiv;
using namespace kiv::online_asr;

// Completes each send at once with a default Status, so no network time enters the figure.
class NullSink final : public MessageSink {
public:
    boost::asio::awaitable<Status> send(ws::Message) override { co_return Status{}; }
};

// One second of interleaved stereo: 48000 frames, 96000 floats, a quiet 220 Hz tone with the right
// channel slightly weaker than the left.
std::vector<float> make_input() {
    std::vector<float> s(48000 * 2);
    for (std::size_t i = 0; i < 48000; ++i) {
        const float v = 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 48000.0f);
        s[2 * i] = v;
        s[2 * i + 1] = v * 0.9f;
    }
    return s;
}

// Plays one whole session: it starts the two tasks, feeds the audio as fast as the queue takes it,
// and waits for both to end. input is held by reference, so the caller must keep it alive until
// the coroutine is done.
boost::asio::awaitable<void> one_second(bool opus, const std::vector<float>& input) {
    auto [audio_tx, audio_rx] = rt::mpsc::channel<AudioChunk>(500);
    auto [uplink_tx, uplink_rx] = rt::mpsc::channel<UplinkMsg>(64);
    auto [ping_tx, ping_rx] = rt::mpsc::channel<PingRequest>(4);
    auto [ready_tx, ready_rx] = rt::watch::channel<bool>(true);
    auto shared = std::make_shared<UplinkShared>();
    AudioTaskParams p;
    p.session_id = "bench";
    // 200 ms of 16 kHz mono PCM16: 3200 samples of 2 bytes.
    p.frame_bytes = 6400;
    p.input_rate = 48000;
    p.input_channels = 2;
    auto audio = rt::spawn(audio_processing_task(p, std::move(audio_rx), std::move(uplink_tx), std::move(ready_rx), shared));
    // Stays empty for the PCM run, and the sender task is then given no encoder.
    std::optional<uplink_codec::OpusUplinkEncoder> enc;
    if (opus) enc.emplace(std::move(*uplink_codec::OpusUplinkEncoder::create(16000, 1)));
    // Replaces the only sender of the ping channel with an empty one, so no ping request can come
    // in during the session.
    ping_tx = rt::mpsc::Sender<PingRequest>();
    auto sender = rt::spawn(ws_sender_task(SenderTaskParams{"bench", std::nullopt, false, false},
                                           std::make_unique<NullSink>(), std::move(uplink_rx), std::move(ping_rx),
                                           shared, std::move(enc)));
    // 960 floats are 480 stereo frames, or 10 ms. The input divides evenly into 100 such blocks,
    // so the last slice ends exactly at its end.
    for (std::size_t off = 0; off < input.size(); off += 960) {
        AudioChunk chunk(SamplesChunk{std::vector<float>(input.begin() + static_cast<long>(off),
                                                         input.begin() + static_cast<long>(off + 960))});
        co_await audio_tx.send(std::move(chunk));
    }
    // The end marker has to follow the last samples. Both joins are needed so that an iteration
    // covers the work of the tasks and not just the queueing.
    AudioChunk end(EndChunk{});
    co_await audio_tx.send(std::move(end));
    co_await audio.join();
    co_await sender.join();
}

// The runtime and the input are built once, outside the timed loop.
void run(benchmark::State& state, bool opus) {
    set_event_line_sink([](std::string_view) {});  // the first-frame-sent line of every session
    auto rt = std::move(*rt::Runtime::build(2));
    const auto input = make_input();
    for (auto _ : state) rt->block_on(one_second(opus, input));
    // An iteration handles one second of audio, so the inverted rate is time spent per second of
    // audio: 100 iterations in 0.5 s give 0.005.
    state.counters["cpu_per_audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_UplinkTasksPcm(benchmark::State& state) { run(state, false); }
void BM_UplinkTasksOpus(benchmark::State& state) { run(state, true); }

// The work happens on the runtime's threads, not on the one that blocks here, so wall time is what
// counts.
BENCHMARK(BM_UplinkTasksPcm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UplinkTasksOpus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
