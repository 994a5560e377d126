// Rendering the icon of a file or application into a square RGBA image and
// encoding it as PNG. Used by the request handler.
#pragma once

#include "icon_image.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace pictor {

class IconThemes;

// Largest edge length rendered; larger requests are refused like a failed
// bitmap allocation rather than exhausting memory.
inline constexpr std::int64_t max_icon_size = 2048;

enum class RenderError { bitmap_alloc_failed, graphics_ctx_failed, png_encode_failed };

// The reply reason for a render error.
const char* reason_text(RenderError error);

// The icon of `source` as a size x size image: the first icon file of the
// choice that loads, stretched over the whole square, or a drawn plain
// document when none does.
std::expected<RgbaImage, RenderError> render_icon(const std::string& source, std::int64_t size,
                                                  const IconThemes& themes);

// A plain document page with a folded corner on a transparent square.
void draw_generic_document(RgbaImage& image);

// PNG for small files written fast: light compression, one cheap filter.
std::expected<std::vector<std::uint8_t>, RenderError> encode_png(const RgbaImage& image);

}  // namespace pictor
