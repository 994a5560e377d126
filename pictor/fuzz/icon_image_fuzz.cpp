// Feeds arbitrary bytes to the PNG icon decoder as the contents of an icon
// file, at a size picked by the first byte, and checks the image it returns.
#include "icon_image.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int edge = 1 + data[0] % 96;
    // Every input is offered as a PNG file, so the decoder under test is the
    // one that reads PNG itself, not the image library's other loaders.
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto image = pictor::decode_icon_image(bytes, "icon.png", edge,
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (image && (image->width != edge || image->height != edge ||
                  image->pixels.size() != static_cast<std::size_t>(edge) * edge * 4)) {
        std::abort();
    }
    return 0;
}
