// Decoding images in a helper process that may spend only so much memory and
// time on each. Decoders whose work is out of proportion to the icon they
// give (vector drawings, animations) run there, so that no file can stall the
// program or exhaust its memory: the helper is killed at a request's
// deadline, and its allocations fail past the request's budget. The helper
// is started on first use and serves request after request; a killed or
// failed one is replaced on the next request. Used by the icon loader.
#pragma once

#include "icon_image.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

namespace pictor {

struct DecodeLimits {
    std::chrono::steady_clock::time_point deadline;
    // Memory (heap and private mappings) the helper may take for the request
    // beyond what it holds before it.
    std::size_t memory_bytes = 0;
};

class ContainedDecoder {
public:
    // What the helper runs for each request: the image in `bytes` (of the
    // MIME type `mime`) as size x size pixels.
    using Decode = std::optional<RgbaImage> (*)(const std::string& bytes, const std::string& mime, int size);

    explicit ContainedDecoder(Decode decode) : decode_(decode) {}
    ~ContainedDecoder();
    ContainedDecoder(const ContainedDecoder&) = delete;
    ContainedDecoder& operator=(const ContainedDecoder&) = delete;

    // Starts the helper now rather than on the first request.
    void prepare() {
        if (helper_ < 0) start();
    }

    // The helper's size x size image, or nothing when it gave none, overran
    // its memory, died or was still working at the deadline.
    std::optional<RgbaImage> decode(const std::string& bytes, const std::string& mime, int size,
                                    const DecodeLimits& limits);

private:
    enum class Outcome { image, refused, unsent, lost };
    bool start();
    void stop();
    Outcome exchange(const std::string& request, int size, const DecodeLimits& limits, RgbaImage& image);

    Decode decode_;
    pid_t helper_ = -1;
    int to_helper_ = -1;
    int from_helper_ = -1;
};

}  // namespace pictor
