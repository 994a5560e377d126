// fuzz-sources: phone_mic/frame.cpp phone_mic/messages.cpp phone_mic/protocol.cpp support/json_in.cpp support/display.cpp support/log.cpp support/text.cpp support/error.cpp
// Phone protocol input: the first message, later text messages, upgrade header values and binary audio
// frames of both codecs. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "phone_mic/frame.hpp"
#include "phone_mic/messages.hpp"
#include "phone_mic/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::phone_mic;
    if (size == 0) return 0;
    std::uint8_t selector = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::span<const std::uint8_t> bytes(data + 1, size - 1);
    switch (selector % 5) {
        case 0: (void)messages::judge_first(text); break;
        case 1: (void)messages::parse_message(text); break;
        case 2: {
            std::size_t cut = text.size() / 2;
            (void)messages::upgrade_headers_valid(text.substr(0, cut), {text.substr(cut)}, text.substr(cut), text.substr(0, cut));
            (void)protocol::verify_mac(bytes, text, text, text);
            break;
        }
        case 3: {
            static DecoderSlot slot;
            static std::uint64_t undecodable = 0;
            PhoneFrame f = decode_frame(Codec::Opus, bytes, "fuzz", slot, undecodable);
            if (f.samples.size() != kFrameSamples || f.pcm16.size() != kFrameBytes) __builtin_trap();
            break;
        }
        case 4: {
            DecoderSlot slot;
            std::uint64_t undecodable = 0;
            PhoneFrame f = decode_frame(Codec::Pcm16, bytes, "fuzz", slot, undecodable);
            if (f.samples.size() != kFrameSamples || f.encoded) __builtin_trap();
            break;
        }
    }
    return 0;
}
