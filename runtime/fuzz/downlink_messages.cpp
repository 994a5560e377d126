// fuzz-sources: online_asr/downlink_assembly.cpp online_asr/transcript.cpp online_asr/events.cpp support/json_in.cpp support/json_out.cpp support/log.cpp support/text.cpp support/display.cpp support/error.cpp support/time.cpp
// Messages of the recognition service as the downlink reads them: a sequence of text messages (split at
// 0x1E) followed by one way the stream ends, chosen by the first two bytes (the last message is also the
// close reason). Every event line written must
// be a JSON object naming its event, and the outcome must carry the close code it ended with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "online_asr/downlink_assembly.hpp"
#include "support/json_out.hpp"

namespace {

void check_line(std::string_view line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("event") || !j["event"].is_string()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool sink = [] {
        kiv::set_event_line_sink(check_line);
        return true;
    }();
    (void)sink;
    if (size < 2) return 0;
    const std::uint8_t ending = data[0];
    static constexpr std::uint16_t kCodes[] = {1000, 1001, 1011, 4401, 4403, 4408, 4409, 4410, 4999, 0};
    const std::uint16_t code =
        data[1] < 200 ? kCodes[data[1] % 10] : static_cast<std::uint16_t>(data[1] * 257);
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

    kiv::online_asr::DownlinkAssembly assembly("fuzz", false);
    std::string_view last;
    while (!rest.empty()) {
        const auto cut = rest.find('\x1e');
        last = rest.substr(0, cut);
        (void)assembly.on_text(last);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    switch (ending % 3) {
        case 0: {
            assembly.on_close(code, last);
            auto r = assembly.take_result();
            if (r.close_code != code || (code != 1000 && !r.error)) std::abort();
            break;
        }
        case 1: {
            assembly.on_lost();
            auto r = assembly.take_result();
            if (r.close_code != 0 || !r.error || r.error->code != "connection_lost") std::abort();
            break;
        }
        default: {
            assembly.on_error("boom");
            auto r = assembly.take_result();
            if (r.close_code != 0 || !r.error || r.error->code != "connection_error") std::abort();
            break;
        }
    }
    return 0;
}
