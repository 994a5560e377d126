// fuzz-sources: support/json_in.cpp support/display.cpp support/json_out.cpp support/log.cpp support/error.cpp
// Feeds arbitrary bytes, as a request body, to the typed reader of each control-API input type that its
// module publishes (session start and stop, recognition attach, warm sockets, system-audio restore, the
// application context), the way the routes read them. A refusal is fine; a crash, a hang or a value read
// from a refused text is not. The reader keeps only what each type uses while it parses; its verdict
// must be the one it gives for the whole parsed value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "online_asr/app_context.hpp"
#include "online_asr/bridge.hpp"
#include "online_asr/warm.hpp"
#include "sessions/types.hpp"
#include "support/json_in.hpp"
#include "system_audio.hpp"

namespace {

template <class T>
void read_as(std::string_view text) {
    auto r = kiv::json_in::read<T>(text);
    if (!r && r.error().message.empty()) __builtin_trap();  // every refusal says why
    auto whole = kiv::json_in::parse(text);
    if (!whole) {
        if (r || r.error().kind != whole.error().kind || r.error().message != whole.error().message) __builtin_trap();
        return;
    }
    auto full = kiv::json_in::read_value<T>(*whole);
    if (r.has_value() != full.has_value()) __builtin_trap();
    if (!r && (r.error().kind != full.error().kind || r.error().message != full.error().message)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1 << 20)) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    read_as<kiv::sessions::StartSessionInput>(text);
    read_as<kiv::sessions::StopSessionInput>(text);
    read_as<kiv::online_asr::OnlineAsrStartInput>(text);
    read_as<kiv::online_asr::warm::WarmUpRequest>(text);
    read_as<kiv::online_asr::warm::WarmDropRequest>(text);
    read_as<kiv::system_audio::RestoreSystemAudioInput>(text);
    read_as<kiv::AppContextPayload>(text);
    return 0;
}
