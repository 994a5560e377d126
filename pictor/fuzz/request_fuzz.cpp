// Feeds arbitrary bytes, in arbitrary chunks, through the line splitter and
// the request parser, and checks what a parsed request may contain.
#include "request.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    pictor::LineBuffer buffer;
    // The first byte picks the chunk length so reassembly is exercised too.
    const std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 64;
    for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
        buffer.append(input.substr(pos, chunk));
        while (auto line = buffer.next_line()) {
            if (line->bytes.find('\n') != std::string::npos) std::abort();
            if (line->bytes.size() > pictor::max_line_bytes) std::abort();
            const pictor::ParsedLine parsed = pictor::parse_input_line(*line);
            if (const auto* request = std::get_if<pictor::IconRequest>(&parsed)) {
                if (request->source.find('\t') != std::string::npos ||
                    request->output.find('\t') != std::string::npos) {
                    std::abort();
                }
                if (line->cut) std::abort();
            } else if (const auto* bad = std::get_if<pictor::BadRequest>(&parsed)) {
                if (bad->trimmed_line.empty() || !pictor::is_valid_utf8(bad->trimmed_line)) std::abort();
            }
        }
    }
    return 0;
}
