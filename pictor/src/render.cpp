/*
 * Turns a source into a square RGBA image and that image into PNG bytes held in memory.
 * render_icon tries the source's own image file, then the themed names, then a drawn page, with
 * one deadline shared by the files it loads. encode_png hands the rows to libpng, which passes its
 * output back through a callback into a PngSink. Failures travel as RenderError values, which
 * reason_text turns into the words of the reply.
 */
#include "render.hpp"

#include "icon_lookup.hpp"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

namespace pictor {

namespace {

struct PngSink {
    std::vector<std::uint8_t> bytes;
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    // The flag lets the handler finish before png_error is called: that call leaves by longjmp,
    // and a jump out of the catch block would skip releasing the caught exception.
    bool stored = true;
    try {
        sink->bytes.insert(sink->bytes.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        stored = false;
    }
    // No exception may cross libpng's C frames; its own error path unwinds them.
    if (!stored) png_error(png, "out of memory");
}

// The bytes are already in memory. A null callback would make libpng use its stdio flush, which
// takes the io pointer for a FILE*.
void png_no_flush(png_structp) {}

}  // namespace

const char* reason_text(RenderError error) {
    switch (error) {
        case RenderError::bitmap_alloc_failed: return "bitmap-rep-alloc-failed";
        case RenderError::graphics_ctx_failed: return "graphics-ctx-failed";
        case RenderError::png_encode_failed: return "png-encode-failed";
    }
    return "";
}

// Needs a square image whose pixels already hold width * height * 4 bytes: both axes are divided
// by the width, and nothing is allocated here.
void draw_generic_document(RgbaImage& image) {
    // Page geometry in units of the edge length.
    constexpr double left = 0.2, right = 0.8, top = 0.08, bottom = 0.92, fold = 0.18;
    const double n = image.width;
    // One pixel at least, otherwise 1/48 of the edge: 1/16 of the square at 16 pixels, 2/96 at 96.
    const double stroke = std::max(1.0, n / 48.0) / n;
    // The cut runs from (0.62, 0.08) to (0.8, 0.26), where the sum below is exactly 0.18; the
    // corner (0.8, 0.08) gives 0.36 and is outside. An inset moves the diagonal by its
    // perpendicular distance, hence the factor of root two.
    const auto inside_page = [&](double x, double y, double inset) {
        if (x < left + inset || x > right - inset || y < top + inset || y > bottom - inset) return false;
        // The folded corner cuts the top right along a diagonal.
        return (x - (right - fold)) + ((top + fold) - y) <= fold - inset * 1.41421356;
    };
    // The triangle on the page side of the same diagonal, with its square corner at (0.62, 0.26).
    const auto in_fold = [&](double x, double y) {
        return x >= right - fold && y <= top + fold && x - (right - fold) <= y - top;
    };
    // Five lines start at 0.4, 0.5, 0.6, 0.7 and 0.8. Below an edge of 40 pixels the one-pixel
    // stroke is thicker than 0.025 and sets their height.
    const auto in_text_line = [&](double x, double y) {
        if (x < left + 0.1 || x > right - 0.1) return false;
        for (double line = 0.4; line < bottom - 0.1; line += 0.1) {
            if (y >= line && y <= line + std::max(stroke, 0.025)) return true;
        }
        return false;
    };
    constexpr int samples = 3;
    for (int py = 0; py < image.height; ++py) {
        for (int px = 0; px < image.width; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    const double x = (px + (sx + 0.5) / samples) / n;
                    const double y = (py + (sy + 0.5) / samples) / n;
                    double cr, cg, cb;
                    if (!inside_page(x, y, 0.0)) {
                        // A sample off the page adds neither colour nor alpha, so the pixel stays
                        // partly or wholly transparent.
                        continue;
                    } else if (!inside_page(x, y, stroke)) {
                        cr = cg = cb = 110;  // outline
                    } else if (in_fold(x, y)) {
                        // The turned-down flap, edged like the page.
                        const bool edge = x < right - fold + stroke || y > top + fold - stroke;
                        cr = cg = cb = edge ? 110 : 215;
                    } else if (in_text_line(x, y)) {
                        cr = cg = cb = 185;
                    } else {
                        cr = cg = cb = 250;  // paper
                    }
                    r += cr;
                    g += cg;
                    b += cb;
                    a += 255;
                }
            }
            std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(py) * image.width + px) * 4;
            // The number of samples on the page. Colour is averaged over these alone, alpha over
            // all nine: six outline samples sum to 660, giving grey 110 with alpha 170, so edges
            // do not darken.
            const double covered = a / 255.0;
            p[0] = covered > 0 ? static_cast<std::uint8_t>(std::lround(r / covered)) : 0;
            p[1] = covered > 0 ? static_cast<std::uint8_t>(std::lround(g / covered)) : 0;
            p[2] = covered > 0 ? static_cast<std::uint8_t>(std::lround(b / covered)) : 0;
            p[3] = static_cast<std::uint8_t>(std::lround(a / (samples * samples)));
        }
    }
}

std::expected<RgbaImage, RenderError> render_icon(const std::string& source, std::int64_t size,
                                                  const IconThemes& themes) {
    // Checked before the narrowing to int, and it caps the pixel buffer at 2048 * 2048 * 4 bytes,
    // or 16 MiB.
    if (size <= 0 || size > max_icon_size) return std::unexpected(RenderError::bitmap_alloc_failed);
    const int edge = static_cast<int>(size);
    // Shared by every file tried for this request.
    const auto deadline = std::chrono::steady_clock::now() + contained_decode_time(edge);
    try {
        const IconChoice choice = choose_icon(source);
        if (choice.image_file) {
            // A file that does not load is no error: control falls through to the themed names.
            if (auto image = load_icon_image(*choice.image_file, edge, deadline)) return std::move(*image);
        }
        std::optional<RgbaImage> themed;
        // Each call overwrites `themed`, and the result tells the lookup whether this file loaded.
        // It stays empty when nothing was tried.
        themes.find(choice.names, edge, [&](const std::string& file) {
            themed = load_icon_image(file, edge, deadline);
            return themed.has_value();
        });
        if (themed) return std::move(*themed);
        RgbaImage image;
        image.width = image.height = edge;
        image.pixels.assign(static_cast<std::size_t>(edge) * edge * 4, 0);
        draw_generic_document(image);
        return image;
    } catch (const std::bad_alloc&) {
        return std::unexpected(RenderError::bitmap_alloc_failed);
    }
}

std::expected<std::vector<std::uint8_t>, RenderError> encode_png(const RgbaImage& image) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return std::unexpected(RenderError::png_encode_failed);
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return std::unexpected(RenderError::png_encode_failed);
    }
    // Declared before setjmp so that nothing with a destructor is skipped by
    // libpng's longjmp on error.
    PngSink sink;
    // libpng keeps only the pointer given to png_set_rows, so this array must outlive
    // png_write_png.
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected(RenderError::png_encode_failed);
    }
    png_set_write_fn(png, &sink, png_append, png_no_flush);
    // Icons are small and written once: fast deflate and the Sub filter keep
    // the file a little larger than the slowest settings would, at a fraction
    // of their time.
    png_set_compression_level(png, 2);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    for (int y = 0; y < image.height; ++y) {
        // The cast only satisfies libpng's signature; writing with the identity transform reads
        // the rows without changing them.
        rows[y] = const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4);
    }
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    if (sink.bytes.empty()) return std::unexpected(RenderError::png_encode_failed);
    // A member is not moved implicitly on return; without std::move the whole PNG would be copied.
    return std::move(sink.bytes);
}

}  // namespace pictor
