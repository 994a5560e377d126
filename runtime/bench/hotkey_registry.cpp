// The registry step runs inside the event-tap callback for every key event of the desktop; the operating
// system disables a tap that answers slowly. These measure that step for the common shapes of key events.
#include <benchmark/benchmark.h>

#include <string_view>

#include "hotkey/diag.hpp"
#include "hotkey/registry.hpp"
#include "hotkey/silent_mode.hpp"

namespace {

using namespace kiv::hotkey;

// A realistic set: a dictation key, a command key, some action hotkeys and a bare modifier.
Registry make_registry() {
    Registry r;
    r.register_hotkey("dictate", HotkeySpec::combination(KeyCode::Space, Modifiers{Modifiers::kAlt}), true);
    r.register_hotkey("command", HotkeySpec::combination(KeyCode::Space, Modifiers{Modifiers::kFn}), true);
    r.register_hotkey("action-up", HotkeySpec::combination(KeyCode::Up, Modifiers{Modifiers::kFn}), true);
    r.register_hotkey("action-down", HotkeySpec::combination(KeyCode::Down, Modifiers{Modifiers::kFn}), true);
    r.register_hotkey("paste-last", HotkeySpec::combination(KeyCode::V, Modifiers{Modifiers::kCommandOrControl |
                                                                                   Modifiers::kShift}),
                      false);
    r.register_hotkey("hold", HotkeySpec::bare(BareHotkey::RightOption), false);
    return r;
}

// Typing: key-down and key-up of an ordinary letter that is no hotkey.
void BM_TypingKey(benchmark::State& state) {
    Registry r = make_registry();
    uint64_t t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.process_event({KeyDown{0x00, KeyCode::A, false}, ++t, Modifiers{}}));
        benchmark::DoNotOptimize(r.process_event({KeyUp{0x00}, ++t, Modifiers{}}));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TypingKey);

// A swallowing hotkey: press, two auto-repeats, release.
void BM_HotkeyCycle(benchmark::State& state) {
    Registry r = make_registry();
    uint64_t t = 0;
    const Modifiers alt{Modifiers::kAlt};
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.process_event({KeyDown{0x31, KeyCode::Space, false}, ++t, alt}));
        benchmark::DoNotOptimize(r.process_event({KeyDown{0x31, KeyCode::Space, true}, ++t, alt}));
        benchmark::DoNotOptimize(r.process_event({KeyDown{0x31, KeyCode::Space, true}, ++t, alt}));
        benchmark::DoNotOptimize(r.process_event({KeyUp{0x31}, ++t, alt}));
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_HotkeyCycle);

// Modifier changes (Fn down and up, with the Fn rule scan).
void BM_ModifierChange(benchmark::State& state) {
    Registry r = make_registry();
    uint64_t t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.process_event({FlagsChanged{BareHotkey::Fn, true}, ++t, Modifiers{}}));
        benchmark::DoNotOptimize(r.process_event({FlagsChanged{BareHotkey::Fn, false}, ++t, Modifiers{}}));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ModifierChange);

// The whole step as the tap runs it: registry lock, silent mode (enabled, frontmost not listed), dispatch
// line and event hand-over. state.range(0) selects typing (0) or a hotkey cycle (1).
void BM_DispatchStep(benchmark::State& state) {
    kiv::Mutex<Registry> registry(make_registry());
    silent_mode::SilentMode silent;
    silent.set_state(true, {"com.apple.Terminal", "com.googlecode.iterm2"});
    size_t sent = 0, logged = 0;
    DispatchSinks sinks{
        [&](HotkeyEvent) { ++sent; },
        [] { return std::optional<std::string>("com.example.editor"); },
        [&](std::string_view) { ++logged; },
        false,
    };
    const bool hotkey = state.range(0) == 1;
    const uint32_t code = hotkey ? 0x31 : 0x00;
    const KeyCode key = hotkey ? KeyCode::Space : KeyCode::A;
    const Modifiers mods{hotkey ? Modifiers::kAlt : 0};
    uint64_t t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dispatch_key_event(registry, silent, {KeyDown{code, key, false}, ++t, mods}, "", sinks));
        benchmark::DoNotOptimize(dispatch_key_event(registry, silent, {KeyUp{code}, ++t, mods}, "", sinks));
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["events"] = static_cast<double>(sent);
    state.counters["lines"] = static_cast<double>(logged);
}
BENCHMARK(BM_DispatchStep)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
