// Decoding an image in a child process that may spend only so much memory
// and time. Decoders whose work is out of proportion to the icon they give
// (vector drawings, animations, formats that cannot be scaled while reading)
// run there, so that no file can stall the program or exhaust its memory: the
// child is killed at the deadline, and its allocations fail past the budget.
// Used by the icon loader.
#pragma once

#include "icon_image.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace pictor {

struct DecodeLimits {
    std::chrono::steady_clock::time_point deadline;
    // Memory (heap and private mappings) the child may take beyond what the
    // program holds when it starts the child.
    std::size_t memory_bytes = 0;
};

// Runs `decode` in a child process and hands back the size x size image it
// produced, or nothing when it gave none, died, overran its memory or was
// still working at the deadline.
std::optional<RgbaImage> decode_contained(int size, const DecodeLimits& limits,
                                          const std::function<std::optional<RgbaImage>()>& decode);

}  // namespace pictor
