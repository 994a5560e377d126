// Cost of writing one event line, of reading a typical ~1 KB request body into a record, and of reading
// large bodies that are refused or mostly ignored (as against a whole-tree parse of the same text).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json_in.hpp"
#include "support/json_out.hpp"

namespace {

struct Hint {
    std::string kind;
    std::optional<std::string> text;
};

struct StartBody {
    std::string device;
    std::optional<std::string> language;
    std::uint32_t sample_rate = 0;
    bool mute = false;
    std::vector<Hint> hints;
    std::map<std::string, std::string> context;
    std::optional<float> gain;
};

}  // namespace

template <>
struct kiv::json_in::Describe<Hint> {
    static constexpr auto fields = std::make_tuple(field("kind", &Hint::kind), field("text", &Hint::text));
};

template <>
struct kiv::json_in::Describe<StartBody> {
    static constexpr auto fields = std::make_tuple(
        field("device", &StartBody::device, aliases("deviceId")), field("language", &StartBody::language),
        field("sampleRate", &StartBody::sample_rate, or_default), field("mute", &StartBody::mute, or_default),
        field("hints", &StartBody::hints, or_default), field("context", &StartBody::context, or_default),
        field("gain", &StartBody::gain));
};

namespace {

std::string sample_body() {
    nlohmann::json body = {{"device", "BuiltInMicrophoneDevice"}, {"language", "en-US"}, {"sampleRate", 48000},
                           {"mute", true}, {"gain", 0.8}, {"unknownMember", {{"nested", {1, 2, 3}}}}};
    for (int i = 0; i < 8; ++i)
        body["hints"].push_back({{"kind", "vocabulary"}, {"text", "Term number " + std::to_string(i) + " ünïcode"}});
    for (int i = 0; i < 6; ++i) body["context"]["key" + std::to_string(i)] = std::string(40, char('a' + i));
    return body.dump();
}

void BM_EventLineText(benchmark::State& state) {
    for (auto _ : state) {
        nlohmann::json line;
        line["released_at"] = std::int64_t{1700000000123};
        line["id"] = "dictate";
        line["event"] = "hotkey-released";
        line["duration_ms"] = std::uint64_t{412};
        line["level"] = kiv::json_f32(0.4f);
        benchmark::DoNotOptimize(kiv::event_line_text(line));
    }
}
BENCHMARK(BM_EventLineText);

void BM_ReadBody(benchmark::State& state) {
    const std::string body = sample_body();
    state.SetLabel(std::to_string(body.size()) + " bytes");
    for (auto _ : state) {
        auto r = kiv::json_in::read<StartBody>(body);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadBody);

// Baseline: nlohmann's own DOM parse of the same text (no duplicate check, no conversion).
void BM_ParseBodyDom(benchmark::State& state) {
    const std::string body = sample_body();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseBodyDom);

// Large bodies the reader refuses or mostly ignores: the typed read against a whole-tree parse.
std::string large_body(int which) {
    std::string objects;
    for (int i = 0; i < 16000; ++i) objects += i ? ",{}" : "{}";
    switch (which) {
        case 0:  // objects in a member the record does not have
            return R"({"device":"d","gain":1,"junk":[)" + objects + "]}";
        case 1:  // objects where a text is expected: refused
            return R"({"device":[)" + objects + "]}";
        default:  // a long text in a member the record does not have
            return R"({"device":"d","gain":1,"junk":")" + std::string(1 << 20, 'x') + R"("})";
    }
}
const char* const kLargeNames[] = {"ignored objects", "refused objects", "ignored 1 MiB text"};

void BM_ReadLargeBody(benchmark::State& state) {
    const std::string body = large_body(static_cast<int>(state.range(0)));
    state.SetLabel(kLargeNames[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(kiv::json_in::read<StartBody>(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadLargeBody)->DenseRange(0, 2);

void BM_ParseLargeBodyDom(benchmark::State& state) {
    const std::string body = large_body(static_cast<int>(state.range(0)));
    state.SetLabel(kLargeNames[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(kiv::json_in::parse(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseLargeBodyDom)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
