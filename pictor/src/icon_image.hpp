// Loading an icon file as a square RGBA image of the size it is drawn at. The
// work and memory spent on a file are bounded by the requested size: its
// header is checked before anything is decoded, large PNG images are scaled
// row by row while they are read, and vector images are drawn at the size.
// Used by the renderer.
#pragma once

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

// The image in `file` stretched over size x size pixels, or nothing when the
// file is no regular file, is too large or does not decode.
std::optional<RgbaImage> load_icon_image(const std::string& file, int size);

// The same for image file contents already in memory; `file_name` helps to
// tell the format, as it does for a file on disk.
std::optional<RgbaImage> decode_icon_image(const std::string& bytes, const std::string& file_name, int size);

// File extensions of the icon formats the image loader can read here, in the
// theme lookup's order of preference.
std::vector<std::string> loadable_icon_extensions();

}  // namespace pictor
