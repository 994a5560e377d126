// fuzz-sources: online_asr/channel_core.cpp support/json_in.cpp support/json_out.cpp support/display.cpp support/log.cpp support/text.cpp support/error.cpp support/sync.cpp support/async_waiter.cpp
// What the recognition service sends on the persistent channel, interleaved with the channel's own
// commands, write results and timer ticks, through the connected loop's state machine. The input is a
// sequence of records split at 0x1E; the first byte of a record picks the event, the rest is its text.
// Checked: the connection ends at most once and nothing happens after; a bound session is exactly a
// state from Claimed to Cancelling; a write is asked for only while the machine may write.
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
    auto state = std::make_shared<kiv::Mutex<State>>();
    Options options;
    options.random = [] { return 0.25; };
    const auto t0 = Clock::now();
    auto now = t0;
    ConnectionCore core(state, std::chrono::milliseconds(1000), options, now);
    std::optional<kiv::rt::mpsc::Receiver<Message>> downlink;
    bool ended = false;

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const auto cut = rest.find('\x1e');
        std::string_view rec = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (rec.empty()) continue;
        const auto pick = static_cast<unsigned char>(rec[0]);
        const std::string text(rec.substr(1));
        Event e = TimerFired{};
        switch (pick % 14) {
            case 0: e = FrameReceived{Message::text(text)}; break;
            case 1: e = FrameReceived{Message::close(code_of(text), text.size() > 2 ? text.substr(2) : "")}; break;
            case 2: e = FrameReceived{Message{Message::Kind::Error, text, std::nullopt, "connection_error"}}; break;
            case 3: e = FrameReceived{Message::binary(text)}; break;
            case 4: e = FrameReceived{Message::ping(text)}; break;
            case 5: e = FrameReceived{Message::pong(text)}; break;
            case 6: e = UplinkCommand{Message::text(text), pick & 0x80 ? "other" : "s1"}; break;
            case 7: e = CancelCommand{"s1"}; break;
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
            case 10: e = ReconnectCommand{}; break;
            case 11: e = CloseCommand{}; break;
            case 12: e = StreamEnded{}; break;
            default: {
                // A session claims the channel when it is idle.
                auto st = state->lock();
                if (st->kind == StateKind::Idle) {
                    auto [tx, rx] = kiv::rt::mpsc::unbounded_channel<Message>();
                    st->kind = StateKind::Claimed;
                    st->bound = Bound{std::move(tx), "s1"};
                    downlink.emplace(std::move(rx));
                }
                continue;
            }
        }
        const bool reads_only = core.reads_only();
        // As the driver does: after a failed write only frames and timer ticks are passed in.
        const bool frame_or_tick = std::holds_alternative<FrameReceived>(e) || std::holds_alternative<StreamEnded>(e) ||
                                   std::holds_alternative<TimerFired>(e);
        if (reads_only && !frame_or_tick) continue;
        auto actions = core.handle(std::move(e), now);
        if (ended && !actions.empty()) std::abort();
        for (const auto& a : actions) {
            if (std::holds_alternative<EndConnection>(a)) {
                if (ended) std::abort();
                ended = true;
            }
            // After a failed write only frames and timers are passed in; neither asks for a write.
            if (std::holds_alternative<WriteMessage>(a) && reads_only) std::abort();
        }
        if (ended != core.ended()) std::abort();
        {
            auto st = state->lock();
            if (st->is_bound() != bound_state(st->kind)) std::abort();
        }
        if (downlink)
            while (downlink->try_recv()) {
            }
    }
    return 0;
}
