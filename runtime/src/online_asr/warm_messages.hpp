// What the warm sockets make of the messages the recognition service sends on a warm connection.
#pragma once

#include <optional>
#include <string>

#include "support/ws_connection.hpp"

namespace kiv::online_asr::warm {

// One item read while the warm-up waits for the server's "ready".
struct ReadyWaitStep {
    enum class Kind { Ready, Ignore, Fail };
    Kind kind = Kind::Ignore;
    std::string failure;  // Fail: the text of the warm-up's 502 answer
};

// A text whose JSON member "type" is "ready" readies; a close, a read error or the end of the read side
// (nullopt) fails; everything else (other texts, binary, ping, pong) is passed over.
ReadyWaitStep ready_wait_step(const std::optional<ws::Message>& item);

// While a warm connection is held: a close, a read error or the end of the read side ends it; any other
// message is ignored.
bool ends_connection(const std::optional<ws::Message>& item);

}  // namespace kiv::online_asr::warm
