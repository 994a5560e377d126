// WAV files as a simulated input device plays them.
#include "platform/sim/audio.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace kiv::platform::sim {

namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

Result<WavData> parse_wav(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return fail("not a RIFF/WAVE file");
    std::optional<std::uint16_t> format;
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::optional<std::string_view> data;
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const std::string_view id = b.substr(pos, 4);
        const std::uint64_t size = le32(b, pos + 4);
        const std::size_t body = pos + 8;
        const std::size_t avail = b.size() - body;
        if (id == "fmt ") {
            if (size < 16 || size > avail) return fail("bad fmt chunk");
            format = le16(b, body);
            channels = le16(b, body + 2);
            rate = le32(b, body + 4);
            bits = le16(b, body + 14);
            if (*format == 0xFFFE) {
                if (size < 26) return fail("bad extensible fmt chunk");
                format = le16(b, body + 24);  // first two bytes of the sub-format GUID
            }
        } else if (id == "data") {
            data = b.substr(body, std::min<std::uint64_t>(size, avail));  // a cut-short file keeps what it has
            break;
        }
        if (size > avail) break;
        pos = body + static_cast<std::size_t>(size) + (size & 1);
    }
    if (!format) return fail("no fmt chunk");
    if (!data) return fail("no data chunk");
    if (channels == 0 || channels > 64) return failf("unsupported channel count {}", channels);
    if (rate == 0 || rate > 1'000'000) return failf("unsupported sample rate {}", rate);
    WavData out;
    out.sample_rate = rate;
    out.channels = channels;
    if (*format == 1 && bits == 16) {
        const std::size_t n = data->size() / 2 / channels * channels;
        out.samples.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            out.samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(*data, i * 2))) / 32768.0f;
    } else if (*format == 3 && bits == 32) {
        const std::size_t n = data->size() / 4 / channels * channels;
        out.samples.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t bitsv = le32(*data, i * 4);
            float v;
            std::memcpy(&v, &bitsv, sizeof v);
            out.samples[i] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
        }
    } else {
        return failf("unsupported sample encoding (format {}, {} bits)", *format, bits);
    }
    return out;
}

Result<WavData> load_wav_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error(std::strerror(errno)).context(fmt::format("open {}", path)));
    std::ostringstream buf;
    buf << in.rdbuf();
    auto r = parse_wav(buf.str());
    if (!r) return std::unexpected(std::move(r.error()).context(fmt::format("WAV file {}", path)));
    return r;
}

}  // namespace kiv::platform::sim
