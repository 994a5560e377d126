// fuzz-sources: online_asr/warm_messages.cpp support/json_in.cpp support/json_out.cpp support/display.cpp support/log.cpp support/error.cpp
// What the recognition service sends on a warm connection, as the warm-up's wait for "ready" and the
// held connection read it. The first byte picks the kind of item, the rest is its text. Checked: only a
// text whose JSON "type" is "ready" readies; a close, an error or the end fails, with the warm-up's
// texts, and ends a held connection; nothing else does either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "online_asr/warm_messages.hpp"

using kiv::online_asr::warm::ReadyWaitStep;
using kiv::ws::Message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::optional<Message> item;
    switch (data[0] % 7) {
        case 0: item = Message::text(text); break;
        case 1: item = Message::binary(text); break;
        case 2: item = Message::ping(text); break;
        case 3: item = Message::pong(text); break;
        case 4: item = data[0] & 0x80 ? Message::close_empty() : Message::close(4403, text); break;
        case 5: item = Message{Message::Kind::Error, text, std::nullopt, "connection_error"}; break;
        default: break;  // the end of the read side
    }
    const ReadyWaitStep step = kiv::online_asr::warm::ready_wait_step(item);
    const bool ends = kiv::online_asr::warm::ends_connection(item);
    const bool final_item = !item || item->kind == Message::Kind::Close || item->kind == Message::Kind::Error;
    if (ends != final_item) std::abort();
    if ((step.kind == ReadyWaitStep::Kind::Fail) != final_item) std::abort();
    if (step.kind == ReadyWaitStep::Kind::Fail && !step.failure.starts_with("warm ")) std::abort();
    if (step.kind == ReadyWaitStep::Kind::Ready) {
        if (item->kind != Message::Kind::Text) std::abort();
        auto j = nlohmann::json::parse(item->data, nullptr, false);
        if (!j.is_object() || !j.contains("type") || j["type"] != "ready") std::abort();
    }
    return 0;
}
