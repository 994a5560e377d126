// Queue throughput: items moved from producers to one consumer through the toolbox queues.
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace {

using namespace kiv::rt;

// The static is built on the first call and then shared by the benchmarks that use it. They fetch
// it before their timed loop, so start-up cost stays out of the figures.
std::unique_ptr<Runtime>& runtime() {
    static std::unique_ptr<Runtime> rt = std::move(*Runtime::build(4));
    return rt;
}

// Ends only when recv yields an empty optional, so it relies on the callers giving up their
// senders. With one producer of 20000 items the sum is 199990000; with four of 5000 each it is
// 49990000.
asio::awaitable<long> consume_all(mpsc::Receiver<long> rx) {
    long sum = 0;
    for (;;) {
        std::optional<long> v = co_await rx.recv();
        if (!v) break;
        sum += *v;
    }
    co_return sum;
}

asio::awaitable<void> produce(mpsc::Sender<long> tx, long n) {
    for (long i = 0; i < n; ++i) co_await tx.send(i);
}

// Async producers (tasks) and an async consumer; range(0): producers, range(1): capacity (0: unbounded).
void BM_AsyncSendRecv(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const std::size_t capacity = static_cast<std::size_t>(state.range(1));
    constexpr long kItems = 20000;
    auto& rt = runtime();
    for (auto _ : state) {
        // A channel serves one iteration only, because the run finishes by dropping its senders.
        // Capacity 0 selects the unbounded kind, and both branches give the same pair type.
        auto [tx, rx] = capacity ? mpsc::channel<long>(capacity) : mpsc::unbounded_channel<long>();
        auto consumer = spawn(rt->executor(), consume_all(std::move(rx)));
        // Each task holds its own copy of tx for as long as it sends. The binding itself lives
        // until the end of the iteration, so the original is moved into an inner scope and
        // destroyed there; otherwise the consumer would wait forever.
        for (int p = 0; p < producers; ++p) spawn_detached(rt->executor(), produce(tx, kItems / producers), "producer");
        { auto gone = std::move(tx); }
        auto sum = rt->block_on(consumer.join());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
// Wall time is used because the work runs on other threads, which the CPU time of the calling
// thread would miss.
BENCHMARK(BM_AsyncSendRecv)->Args({1, 64})->Args({4, 64})->Args({1, 0})->Args({4, 0})->UseRealTime();

// Plain threads calling try_send (the audio-callback path) into an unbounded queue read by a task.
void BM_ThreadTrySendAsyncRecv(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    constexpr long kItems = 20000;
    auto& rt = runtime();
    for (auto _ : state) {
        auto [tx, rx] = mpsc::unbounded_channel<long>();
        auto consumer = spawn(rt->executor(), consume_all(std::move(rx)));
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([tx, n = kItems / producers]() mutable {
                for (long i = 0; i < n; ++i) tx.try_send(i);
            });
        { auto gone = std::move(tx); }
        for (auto& t : threads) t.join();
        auto sum = rt->block_on(consumer.join());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ThreadTrySendAsyncRecv)->Arg(1)->Arg(4)->UseRealTime();

// Plain threads on both ends (blocking-pool style consumers).
void BM_BlockingSendRecv(benchmark::State& state) {
    const std::size_t capacity = static_cast<std::size_t>(state.range(0));
    constexpr long kItems = 20000;
    for (auto _ : state) {
        auto [tx, rx] = mpsc::channel<long>(capacity);
        // The sender moves into the thread's closure and dies with it, which ends the receive loop
        // below.
        std::thread producer([tx = std::move(tx)]() mutable {
            for (long i = 0; i < kItems; ++i) tx.blocking_send(i);
        });
        long sum = 0;
        while (auto v = rx.blocking_recv()) sum += *v;
        // Joining comes after draining: with 16 slots, a producer facing a full queue would
        // otherwise wait for a reader that is itself waiting in join.
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BlockingSendRecv)->Arg(16)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
