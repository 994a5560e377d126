/*
 * Sorts each item read from a warm connection into a decision, keeping no state: one function
 * serves the wait for "ready", the other the time the connection is held.
 */
#include "online_asr/warm_messages.hpp"

#include "support/json_in.hpp"

namespace kiv::online_asr::warm {

ReadyWaitStep ready_wait_step(const std::optional<ws::Message>& item) {
    using Kind = ReadyWaitStep::Kind;
    if (!item) return {Kind::Fail, "warm ended before ready"};
    const ws::Message& m = *item;
    // A close with a code reports the close text even when it is empty; without a code the failure
    // ends in "closed".
    if (m.kind == ws::Message::Kind::Close)
        return {Kind::Fail, "warm closed before ready: " + (m.code ? m.data : std::string("closed"))};
    if (m.kind == ws::Message::Kind::Error) return {Kind::Fail, "warm recv before ready: " + m.data};
    if (m.kind != ws::Message::Kind::Text) return {};  // binary, pong; a ping was answered already
    auto j = json_in::parse(m.data);
    // Malformed JSON, or JSON that is not an object, does not fail the warm-up.
    if (!j || !j->is_object()) return {};
    auto type = j->find("type");
    if (type != j->end() && type->is_string() && type->get<std::string>() == "ready") return {Kind::Ready, {}};
    return {};
}

bool ends_connection(const std::optional<ws::Message>& item) {
    return !item || item->kind == ws::Message::Kind::Close || item->kind == ws::Message::Kind::Error;
}

}  // namespace kiv::online_asr::warm
