// fuzz-sources: online_asr/channel_core.cpp support/json_in.cpp support/json_out.cpp support/display.cpp support/log.cpp support/text.cpp support/error.cpp support/sync.cpp support/async_waiter.cpp
// What the recognition service sends on the persistent channel, interleaved with claims, the channel's
// commands, connection attempts, write results and timer ticks, through the channel's state machine. The input is a
// sequence of records split at 0x1E; the first byte of a record picks the event, the rest is its text.
// Checked: each connection ends at most once; a bound session is exactly a state from Claimed to
// Cancelling, and its stream is open exactly then; a write is asked for only while a socket is open and
// the machine may write; a refused or closed channel never connects again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "online_asr/channel_core.hpp"
#include "support/json_out.hpp"

namespace {

using namespace kiv::online_asr::channel;
using kiv::ws::Message;

bool bound_state(StateKind k) { return k >= StateKind::Claimed && k <= StateKind::Cancelling; }

std::uint16_t code_of(std::string_view text) {
    if (text.size() < 2) return 1000;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(text[0]) << 8 | static_cast<unsigned char>(text[1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        kiv::set_event_line_sink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    Options options;
    options.random = [] { return 0.25; };
    const auto t0 = Clock::now();
    auto now = t0;
    ChannelCore core(std::chrono::milliseconds(1000), options, 500);
    bool stream_open = false;  // as the driver keeps it: opened by a bound claim, ended by a release
    bool stopped = false;

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const auto cut = rest.find('\x1e');
        std::string_view rec = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (rec.empty()) continue;
        const auto pick = static_cast<unsigned char>(rec[0]);
        const std::string text(rec.substr(1));
        Event e = TimerFired{};
        switch (pick % 16) {
            case 0: e = FrameReceived{Message::text(text)}; break;
            case 1: e = FrameReceived{Message::close(code_of(text), text.size() > 2 ? text.substr(2) : "")}; break;
            case 2: e = FrameReceived{Message{Message::Kind::Error, text, std::nullopt, "connection_error"}}; break;
            case 3: e = FrameReceived{Message::binary(text)}; break;
            case 4: e = FrameReceived{Message::ping(text)}; break;
            case 5: e = FrameReceived{Message::pong(text)}; break;
            case 6: e = Uplink{Message::text(text), pick & 0x80 ? "other" : "s1", {}}; break;
            case 7: e = Cancel{"s1"}; break;
            case 8: {
                const auto purpose = static_cast<WritePurpose>(text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 4);
                const auto result = static_cast<WriteResult>(text.size() < 2 ? 0 : static_cast<unsigned char>(text[1]) % 3);
                e = WriteDone{purpose, result};
                break;
            }
            case 9:
                now += std::chrono::milliseconds(100 * (text.empty() ? 1 : static_cast<unsigned char>(text[0])));
                e = TimerFired{};
                break;
            case 10: e = Reconnect{}; break;
            case 11: e = Close{}; break;
            case 12: e = StreamEnded{}; break;
            case 13: e = Connected{}; break;
            case 14: e = ConnectFailed{RunOutcome{std::nullopt, {}, code_of(text), "refused", std::nullopt}}; break;
            default: e = Claim{"s1"}; break;
        }
        const bool reads_only = core.reads_only();
        const bool was_connected = core.connected();
        auto actions = core.handle(std::move(e), now);
        if (stopped && !actions.empty()) std::abort();
        int ends = 0;
        for (const auto& a : actions) {
            if (std::holds_alternative<EndConnection>(a)) ++ends;
            if (std::holds_alternative<WriteMessage>(a) && (reads_only || !was_connected)) std::abort();
            if (std::holds_alternative<SessionBound>(a)) {
                if (stream_open) std::abort();
                stream_open = true;
            }
            if (std::holds_alternative<DeliverToSession>(a) && !stream_open) std::abort();
            if (std::holds_alternative<ReleaseSession>(a)) {
                if (!stream_open) std::abort();
                stream_open = false;
            }
            if (std::holds_alternative<ConnectAgain>(a)) {
                const StateKind k = core.state().kind;
                if (k == StateKind::Rejected || k == StateKind::Closed) std::abort();
            }
            if (std::holds_alternative<StopChannel>(a)) stopped = true;
        }
        if (ends > 1) std::abort();
        if (stopped != core.stopped()) std::abort();
        if (core.state().is_bound() != bound_state(core.state().kind)) std::abort();
        if (core.state().is_bound() != stream_open) std::abort();
    }
    return 0;
}
