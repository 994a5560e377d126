#include "icon_image.hpp"

#include "contained_decode.hpp"
#include "regular_file.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string_view>

namespace pictor {

namespace {

// PNG images up to this many pixels are decoded whole and then resampled;
// larger ones are reduced row by row as they are read.
constexpr std::uint64_t whole_decode_pixels = 4u << 20;

struct PixbufUnref {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// Reduces a stream of RGBA rows to size x size pixels by area averaging:
// every output pixel is the alpha-weighted mean of the input area it covers.
// Holds one row of sums per output row the current input row reaches.
class AreaScaler {
public:
    AreaScaler(int in_width, int in_height, int size)
        : size_(size), x_scale_(double(in_width) / size), y_scale_(double(in_height) / size) {
        // Which input columns each output column covers, and how much.
        spans_.reserve(static_cast<std::size_t>(size) + 1);
        for (int ox = 0; ox < size; ++ox) {
            const double left = ox * x_scale_;
            const double right = (ox + 1) * x_scale_;
            spans_.push_back(taps_.size());
            for (int ix = static_cast<int>(left); ix < in_width && ix < right; ++ix) {
                const double covered = std::min<double>(ix + 1, right) - std::max<double>(ix, left);
                if (covered > 0) taps_.push_back({ix, static_cast<float>(covered / x_scale_)});
            }
        }
        spans_.push_back(taps_.size());
        row_sums_.assign(static_cast<std::size_t>(size) * 4, 0.0f);
        image_.width = image_.height = size;
        image_.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
    }

    void add_row(const std::uint8_t* rgba) {
        // Horizontal pass: premultiplied sums per output column.
        for (int ox = 0; ox < size_; ++ox) {
            float r = 0, g = 0, b = 0, a = 0;
            for (std::size_t t = spans_[ox]; t < spans_[ox + 1]; ++t) {
                const std::uint8_t* p = rgba + static_cast<std::size_t>(taps_[t].column) * 4;
                const float w = taps_[t].weight * p[3];
                r += w * p[0];
                g += w * p[1];
                b += w * p[2];
                a += w;
            }
            float* s = &row_sums_[static_cast<std::size_t>(ox) * 4];
            s[0] = r;
            s[1] = g;
            s[2] = b;
            s[3] = a;
        }
        // Vertical pass: this input row's share of every output row it covers.
        const double top = next_row_;
        const double bottom = next_row_ + 1;
        ++next_row_;
        for (int oy = std::max(first_pending_, static_cast<int>(top / y_scale_)); oy < size_; ++oy) {
            const double row_top = oy * y_scale_;
            const double row_bottom = (oy + 1) * y_scale_;
            if (row_top >= bottom) break;
            const double covered = std::min(bottom, row_bottom) - std::max(top, row_top);
            if (covered <= 0) continue;
            std::vector<float>& sums = pending_row(oy);
            const float w = static_cast<float>(covered / y_scale_);
            for (std::size_t i = 0; i < row_sums_.size(); ++i) sums[i] += w * row_sums_[i];
        }
        // Output rows that end within this input row are complete.
        while (first_pending_ < size_ && (first_pending_ + 1) * y_scale_ <= bottom + 1e-6) finish_row();
    }

    RgbaImage finish() {
        while (first_pending_ < size_) finish_row();
        return std::move(image_);
    }

private:
    struct Tap {
        int column;
        float weight;
    };

    std::vector<float>& pending_row(int oy) {
        while (first_pending_ + static_cast<int>(pending_.size()) <= oy) {
            pending_.emplace_back(static_cast<std::size_t>(size_) * 4, 0.0f);
        }
        return pending_[static_cast<std::size_t>(oy - first_pending_)];
    }

    void finish_row() {
        const int oy = first_pending_;
        const std::vector<float>& sums = pending_row(oy);
        std::uint8_t* out = image_.pixels.data() + static_cast<std::size_t>(oy) * size_ * 4;
        for (int ox = 0; ox < size_; ++ox) {
            const float* s = &sums[static_cast<std::size_t>(ox) * 4];
            const float a = s[3];
            if (a <= 0) continue;
            for (int c = 0; c < 3; ++c) out[ox * 4 + c] = static_cast<std::uint8_t>(std::clamp(s[c] / a + 0.5f, 0.0f, 255.0f));
            out[ox * 4 + 3] = static_cast<std::uint8_t>(std::clamp(a + 0.5f, 0.0f, 255.0f));
        }
        pending_.erase(pending_.begin());
        ++first_pending_;
    }

    int size_;
    double x_scale_;
    double y_scale_;
    std::vector<std::size_t> spans_;
    std::vector<Tap> taps_;
    std::vector<float> row_sums_;
    std::vector<std::vector<float>> pending_;
    int first_pending_ = 0;
    int next_row_ = 0;
    RgbaImage image_;
};

// Resamples a whole RGBA image to size x size with the image library's
// bilinear filter (area averaging when reducing).
std::optional<RgbaImage> resample(const std::uint8_t* pixels, int width, int height, int rowstride, int size) {
    RgbaImage out;
    out.width = out.height = size;
    out.pixels.resize(static_cast<std::size_t>(size) * size * 4);
    const std::size_t row_bytes = static_cast<std::size_t>(size) * 4;
    if (width == size && height == size) {
        for (int y = 0; y < size; ++y) {
            std::memcpy(out.pixels.data() + y * row_bytes, pixels + static_cast<std::size_t>(y) * rowstride, row_bytes);
        }
        return out;
    }
    PixbufPtr source(gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, width, height, rowstride,
                                              nullptr, nullptr));
    if (!source) return std::nullopt;
    // Scaled straight into the output buffer.
    PixbufPtr target(gdk_pixbuf_new_from_data(out.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size,
                                              static_cast<int>(row_bytes), nullptr, nullptr));
    if (!target) return std::nullopt;
    gdk_pixbuf_scale(source.get(), target.get(), 0, 0, size, size, 0, 0, double(size) / width, double(size) / height,
                     GDK_INTERP_BILINEAR);
    return out;
}

// ---- PNG ----------------------------------------------------------------------------

struct PngInput {
    const std::string* bytes;
    std::size_t offset = 8;  // after the signature, which is checked before
};

void png_read_memory(png_structp png, png_bytep data, png_size_t length) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (in->bytes->size() - in->offset < length) png_error(png, "truncated");
    std::memcpy(data, in->bytes->data() + in->offset, length);
    in->offset += length;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void png_quiet(png_structp, png_const_charp) {}

// Everything the decoder touches lives here, outside the frame that calls
// setjmp, so a jump back leaves no object in an unknown state.
struct PngDecode {
    PngInput input;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
    std::unique_ptr<AreaScaler> scaler;
    std::optional<RgbaImage> result;

    ~PngDecode() { png_destroy_read_struct(&png, &info, nullptr); }
};

void run_png_decode(PngDecode& d, int size) {
    png_structp png = d.png;
    png_infop info = d.info;
    png_set_read_fn(png, &d.input, png_read_memory);
    png_set_sig_bytes(png, 8);
    // The header's dimensions are refused before anything is allocated for them.
    png_set_user_limits(png, max_icon_image_edge, max_icon_image_edge);
    png_set_chunk_malloc_max(png, 8u << 20);
    // Checksums of installed icon files are not verified: a damaged file
    // draws damaged pixels, and the decoder stays as strict about structure.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * 4) return;

    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels <= whole_decode_pixels) {
        d.pixels.resize(pixels * 4);
        d.rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y) d.rows[y] = d.pixels.data() + std::size_t{y} * width * 4;
        png_read_image(png, d.rows.data());
        d.result = resample(d.pixels.data(), static_cast<int>(width), static_cast<int>(height),
                            static_cast<int>(width * 4), size);
        return;
    }
    // An interlaced image needs all of it at once; beyond the whole-decode
    // bound that is not spent on an icon.
    if (interlace != PNG_INTERLACE_NONE) return;
    d.pixels.resize(std::size_t{width} * 4);
    d.scaler = std::make_unique<AreaScaler>(static_cast<int>(width), static_cast<int>(height), size);
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, d.pixels.data(), nullptr);
        d.scaler->add_row(d.pixels.data());
    }
    d.result = d.scaler->finish();
}

std::optional<RgbaImage> decode_png(const std::string& bytes, int size) {
    PngDecode d;
    d.input.bytes = &bytes;
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (d.png == nullptr) return std::nullopt;
    d.info = png_create_info_struct(d.png);
    if (d.info == nullptr) return std::nullopt;
    if (setjmp(png_jmpbuf(d.png))) return std::nullopt;
    run_png_decode(d, size);
    return std::move(d.result);
}

bool is_png(const std::string& bytes) {
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return bytes.size() >= 8 && std::memcmp(bytes.data(), signature, 8) == 0;
}

// ---- other formats through the image library -----------------------------------------

struct LoadGuard {
    int size;
    bool refused = false;
};

// Called with the image's dimensions before its pixels are allocated. A
// vector image is drawn at the target size; a JPEG image is reduced while it
// is read (by up to eight), so the reduced size is what is bounded; other
// loaders decode the whole image, which must then stay within the pixel
// bound. Setting a zero size stops a loader before it allocates anything.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* guard = static_cast<LoadGuard*>(data);
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
    if (format != nullptr && gdk_pixbuf_format_is_scalable(format)) {
        gdk_pixbuf_loader_set_size(loader, guard->size, guard->size);
        return;
    }
    if (width <= 0 || height <= 0 || std::uint32_t(width) > max_icon_image_edge ||
        std::uint32_t(height) > max_icon_image_edge) {
        guard->refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    gchar* name = format != nullptr ? gdk_pixbuf_format_get_name(format) : nullptr;
    const bool reduces_while_reading = name != nullptr && std::strcmp(name, "jpeg") == 0;
    g_free(name);
    const bool larger = width > guard->size || height > guard->size;
    std::uint64_t decoded = std::uint64_t(width) * std::uint64_t(height);
    if (reduces_while_reading && larger) decoded = std::uint64_t((width + 7) / 8) * std::uint64_t((height + 7) / 8);
    if (decoded > whole_decode_pixels) {
        guard->refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    } else if (reduces_while_reading && larger) {
        gdk_pixbuf_loader_set_size(loader, guard->size, guard->size);
    }
}

// The MIME type of the file as the shared MIME database tells it from the
// name and the first bytes; empty when it cannot tell.
std::string guess_mime_type(const std::string& bytes, const std::string& file_name) {
    const auto slash = file_name.rfind('/');
    const std::string base = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(base.empty() ? nullptr : base.c_str(),
                                       reinterpret_cast<const guchar*>(bytes.data()), std::min<std::size_t>(bytes.size(), 4096),
                                       &uncertain);
    std::string mime;
    if (type != nullptr) {
        if (gchar* m = g_content_type_get_mime_type(type)) {
            mime = m;
            g_free(m);
        }
        g_free(type);
    }
    return mime;
}

bool is_vector_type(const std::string& mime) { return mime.rfind("image/svg", 0) == 0; }

// Formats that hold one image whose size the loader reports before decoding
// it; animations (GIF, animated cursors) hold any number of frames.
bool is_single_image_type(const std::string& mime) {
    static constexpr const char* single[] = {
        "image/jpeg", "image/tiff",   "image/bmp",          "image/x-bmp",   "image/x-xpixmap",
        "image/x-icon", "image/vnd.microsoft.icon", "image/x-icns", "image/x-tga", "image/x-portable-anymap",
        "image/x-portable-bitmap", "image/x-portable-graymap", "image/x-portable-pixmap", "image/x-xbitmap"};
    return std::find(std::begin(single), std::end(single), mime) != std::end(single);
}

// The loader for the MIME type, or a loader that guesses from the bytes.
GdkPixbufLoader* loader_for(const std::string& mime) {
    GdkPixbufLoader* loader = mime.empty() ? nullptr : gdk_pixbuf_loader_new_with_mime_type(mime.c_str(), nullptr);
    return loader != nullptr ? loader : gdk_pixbuf_loader_new();
}

// Decodes in this process or, through the contained decoder, in its helper.
std::optional<RgbaImage> decode_with_loader(const std::string& bytes, const std::string& mime, int size) {
    GdkPixbufLoader* loader = loader_for(mime);
    LoadGuard guard{size};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &guard);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
    if (error != nullptr) g_clear_error(&error);
    ok = gdk_pixbuf_loader_close(loader, &error) && ok;
    if (error != nullptr) g_clear_error(&error);
    PixbufPtr pixbuf;
    if (ok && !guard.refused) {
        if (GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader)) pixbuf.reset(GDK_PIXBUF(g_object_ref(loaded)));
    }
    g_object_unref(loader);
    if (!pixbuf) return std::nullopt;
    if (!gdk_pixbuf_get_has_alpha(pixbuf.get()) || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4 ||
        gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8) {
        pixbuf.reset(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
        if (!pixbuf) return std::nullopt;
    }
    return resample(gdk_pixbuf_get_pixels(pixbuf.get()), gdk_pixbuf_get_width(pixbuf.get()),
                    gdk_pixbuf_get_height(pixbuf.get()), gdk_pixbuf_get_rowstride(pixbuf.get()), size);
}

// Draws a tiny vector image once in the program, so that the loader's module
// and the libraries it brings are loaded and every helper started from the
// program has them already.
void load_vector_loader() {
    static const std::string tiny = "<svg xmlns='http://www.w3.org/2000/svg' width='1' height='1'/>";
    decode_with_loader(tiny, "image/svg+xml", 1);
}

ContainedDecoder& contained_decoder() {
    static ContainedDecoder decoder(decode_with_loader);
    return decoder;
}

bool has_vector_extension(const std::string& file) {
    const auto dot = file.rfind('.');
    if (dot == std::string::npos || file.find('/', dot) != std::string::npos) return false;
    const std::string ext = file.substr(dot + 1);
    return ext == "svg" || ext == "svgz";
}

}  // namespace

std::optional<RgbaImage> decode_icon_image(const std::string& bytes, const std::string& file_name, int size,
                                           std::chrono::steady_clock::time_point deadline) {
    if (size <= 0) return std::nullopt;
    if (is_png(bytes)) return decode_png(bytes, size);
    const std::string mime = guess_mime_type(bytes, file_name);
    // A single raster image is bounded by its pixels before it is decoded.
    if (is_single_image_type(mime)) return decode_with_loader(bytes, mime, size);
    if (is_vector_type(mime) && bytes.size() > max_vector_icon_file_bytes) return std::nullopt;
    ContainedDecoder& contained = contained_decoder();
    const std::size_t image_bytes = static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4;
    return contained.decode(bytes, mime, size, {deadline, contained_decode_memory + 4 * image_bytes});
}

std::optional<RgbaImage> load_icon_image(const std::string& file, int size,
                                         std::chrono::steady_clock::time_point deadline) {
    const std::size_t limit = has_vector_extension(file) ? max_vector_icon_file_bytes : max_icon_file_bytes;
    const auto bytes = read_regular_file(file, limit, ReadLimit::whole_file);
    if (!bytes) return std::nullopt;
    return decode_icon_image(*bytes, file, size, deadline);
}

void prepare_icon_decoders() {
    load_vector_loader();
    contained_decoder().prepare();
}

std::vector<std::string> loadable_icon_extensions() {
    std::vector<std::string> available;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f != nullptr; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        if (gdk_pixbuf_format_is_disabled(format)) continue;
        gchar** exts = gdk_pixbuf_format_get_extensions(format);
        for (gchar** e = exts; e != nullptr && *e != nullptr; ++e) available.emplace_back(*e);
        g_strfreev(exts);
    }
    g_slist_free(formats);
    // PNG is decoded here directly; the others need the library's loader.
    std::vector<std::string> wanted{"png"};
    for (const char* ext : {"svg", "xpm"}) {
        if (std::find(available.begin(), available.end(), ext) != available.end()) wanted.emplace_back(ext);
    }
    return wanted;
}

}  // namespace pictor
