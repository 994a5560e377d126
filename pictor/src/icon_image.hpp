// Loading an icon file as a square RGBA image of the size it is drawn at. The
// work and memory spent on a file are bounded by the requested size: its
// header is checked before anything is decoded, large PNG and JPEG images are
// scaled while they are read, other formats are refused past a pixel count,
// and vector images are drawn at the size; what can cost out of proportion
// to the file runs in a child process with a time and memory limit.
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
// A plain vector drawing (shapes, paths and gradients only) is drawn in the
// program when its file size times the area drawn stays under this: about
// a second of the slowest plain drawing on a slow machine. Real icons are
// far below it (an 18 KiB drawing at 512 pixels takes 5e9).
inline constexpr std::uint64_t plain_drawing_work = 8'000'000'000;
// ... and when it is no larger than this (99.9 % of the installed drawings
// are under 70 KiB), which bounds the memory its parsing takes.
inline constexpr std::size_t max_plain_drawing_bytes = 128 * 1024;
// Other decoders than the program's own PNG reader and the ones above run
// in a child process (vector drawings that are not plain, animations).
// Together they may spend this long on one request of `size` pixels: 0.6 s,
// and 1 ms more per 4096 pixels drawn (a 2048-pixel icon takes a second
// more to draw than a small one). Each may spend this much memory beyond the
// program's plus four images of the requested size (the decoder's surface,
// its image, the scaled copy and the result).
constexpr std::chrono::milliseconds contained_decode_time(int size) {
    return std::chrono::milliseconds(600 + std::int64_t{size} * size / 4096);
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

// File extensions of the icon formats the image loader can read here, in the
// theme lookup's order of preference.
std::vector<std::string> loadable_icon_extensions();

}  // namespace pictor
