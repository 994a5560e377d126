// fuzz-sources: phone_mic/watch_wire.cpp phone_mic/frame.cpp phone_mic/protocol.cpp support/json_in.cpp support/display.cpp support/log.cpp support/text.cpp support/error.cpp
// Watch API input: the connect, availability and cancel bodies, the event-feed query, capture and device
// ids, and audio chunks (headers and body) fed through the reassembly window. The first byte picks the
// reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "phone_mic/watch_wire.hpp"

namespace {

// Splits `text` at the first four newlines: the chunk headers, then the body.
kiv::phone_mic::watch::ChunkHeaders headers_of(std::string_view& text) {
    std::optional<std::string_view> parts[4];
    for (auto& p : parts) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) break;
        p = text.substr(0, nl);
        text.remove_prefix(nl + 1);
    }
    return {parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::phone_mic::watch;
    if (size == 0) return 0;
    std::uint8_t selector = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (selector % 5) {
        case 0: {
            auto r = read_connect(text, true);
            if (r) (void)valid_watch_device_id(r->deviceId);
            break;
        }
        case 1:
            (void)read_availability(text, true);
            (void)read_cancel(text);
            break;
        case 2:
            (void)read_cursor(text);
            (void)valid_capture_id(text);
            break;
        case 3: {
            auto h = headers_of(text);
            auto chunk = parse_chunk(h, std::make_shared<const std::string>(text));
            if (chunk && (chunk->frames.empty() || chunk->frames.size() > 3)) __builtin_trap();
            break;
        }
        case 4: {
            // A run of (sequence byte, final flag) pairs through one upload: what is delivered comes out
            // strictly in order and never twice.
            Upload up;
            std::uint32_t expect = 0;
            for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
                Chunk c;
                c.seq = static_cast<std::uint8_t>(text[i]);
                c.final = text[i + 1] & 1;
                auto q = up.queue(std::move(c));
                if (!q) continue;
                for (auto ready = std::move(*q); ready; ready = up.advance()) {
                    if (ready->seq != expect) __builtin_trap();
                    ++expect;
                }
                if (up.next_expected != expect) __builtin_trap();
                if (up.final_seq && *up.final_seq < up.next_expected && !up.complete()) __builtin_trap();
            }
            break;
        }
    }
    return 0;
}
