// WAV files as a simulated input device plays them.
#include "platform/sim/audio.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/wav.hpp"

namespace kiv::platform::sim {

Result<WavData> parse_wav(std::string_view bytes) {
    KIV_TRY(wav::WavAudio w, wav::decode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    // The microphone takes the two encodings a capture delivers in, and only whole frames.
    if (w.is_float ? w.bits != 32 : w.bits != 16)
        return failf("unsupported sample encoding (format {}, {} bits)", w.is_float ? 3 : 1, w.bits);
    // These limits are checked before the samples are moved out, so a refused file yields no
    // partial result.
    if (w.channels > 64) return failf("unsupported channel count {}", w.channels);
    if (w.sample_rate == 0 || w.sample_rate > 1'000'000) return failf("unsupported sample rate {}", w.sample_rate);
    WavData out;
    out.sample_rate = w.sample_rate;
    out.channels = w.channels;
    out.samples = std::move(w.samples);
    // Integer division drops an incomplete last frame: 7 samples in 2 channels become 7 / 2 * 2 =
    // 6.
    out.samples.resize(out.samples.size() / out.channels * out.channels);
    // Clamping alone would let NaN through, hence the finite test first: 1.5 becomes 1.0, while
    // NaN and infinity become silence.
    if (w.is_float)
        for (float& v : out.samples) v = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
    return out;
}

// Reads the whole file into memory before parsing. The path is added to the errors here because
// parse_wav sees only bytes.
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
