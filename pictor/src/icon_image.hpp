// Loading an icon file as a square RGBA image of the size it is drawn at. The
// work and memory spent on a file are bounded by the requested size: its
// header is checked before anything is decoded, large PNG and JPEG images are
// scaled while they are read, other formats are refused past a pixel count,
// and vector images are drawn at the size, in a helper process with a time
// and memory limit per request.
// Used by the renderer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pictor {

// Straight-alpha RGBA, 8 bits per sample, rows top to bottom without padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Bounds on what an icon file may be: larger files and images with a longer
// edge are not icons and are treated like missing ones.
inline constexpr std::size_t max_icon_file_bytes = 16 * 1024 * 1024;
inline constexpr std::uint32_t max_icon_image_edge = 8192;
// Vector drawings are refused past twice the largest one installed by the
// common icon themes (2 MiB among 83,000 drawings; 99.9 % stay under 70 KiB).
inline constexpr std::size_t max_vector_icon_file_bytes = 4 * 1024 * 1024;
// Decoders other than the program's own PNG reader and the single raster
// images' loaders run in a helper process (vector drawings, animations).
// Together they may spend this long on one request of `size` pixels: 0.6 s,
// and 1 ms more per 2048 pixels drawn (on a busy machine the largest icon
// installed, 2 MiB, took 0.3 s at 64 pixels and 0.8 s at 2048, and a
// 2048-pixel image takes a while more to pass on). Each may spend this much
// memory beyond the helper's plus four images of the requested size (the
// decoder's surface, its image, the scaled copy and the result).
constexpr std::chrono::milliseconds contained_decode_time(int size) {
    return std::chrono::milliseconds(600 + std::int64_t{size} * size / 2048);
}
inline constexpr std::size_t contained_decode_memory = 48 * 1024 * 1024;

// The image in `file` stretched over size x size pixels, or nothing when the
// file is no regular file, is too large or does not decode by the deadline.
std::optional<RgbaImage> load_icon_image(const std::string& file, int size,
                                         std::chrono::steady_clock::time_point deadline);

// The same for image file contents already in memory; `file_name` helps to
// tell the format, as it does for a file on disk.
std::optional<RgbaImage> decode_icon_image(const std::string& bytes, const std::string& file_name, int size,
                                           std::chrono::steady_clock::time_point deadline);

// Loads the vector drawings' loader and starts the helper process, so that
// the first request that needs them does not wait for either.
void prepare_icon_decoders();

// File extensions of the icon formats the image loader can read here, in the
// theme lookup's order of preference.
std::vector<std::string> loadable_icon_extensions();

}  // namespace pictor
