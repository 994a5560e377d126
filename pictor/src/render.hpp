// Rendering the icon of a file or application into a square RGBA image and
// encoding it as PNG. Used by the request handler.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace pictor {

class IconThemes;

// Largest edge length rendered; larger requests are refused like a failed
// bitmap allocation rather than exhausting memory.
inline constexpr std::int64_t max_icon_size = 2048;

// Straight-alpha RGBA, 8 bits per sample, rows top to bottom without padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

enum class RenderError { bitmap_alloc_failed, graphics_ctx_failed, png_encode_failed };

// The reply reason for a render error.
const char* reason_text(RenderError error);

// The icon of `source` as a size x size image: the themed icon at the nearest
// size scaled to fit the whole square, or a drawn plain document when no icon
// can be found or loaded.
std::expected<RgbaImage, RenderError> render_icon(const std::string& source, std::int64_t size,
                                                  const IconThemes& themes);

// A plain document page with a folded corner on a transparent square.
void draw_generic_document(RgbaImage& image);

std::expected<std::vector<std::uint8_t>, RenderError> encode_png(const RgbaImage& image);

// File extensions of the icon formats the image loader can read here.
std::vector<std::string> loadable_icon_extensions();

}  // namespace pictor
