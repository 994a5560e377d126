// Length of a published recording as an independent decoder (libopusfile) reads it.
#pragma once

#include <filesystem>

#include <opus/opusfile.h>

namespace kiv::test {

// Seconds of audio in an Ogg Opus file (-1 when it cannot be read).
inline double ogg_seconds(const std::filesystem::path& p) {
    int err = 0;
    OggOpusFile* of = op_open_file(p.c_str(), &err);
    if (!of) return -1;
    const double s = static_cast<double>(op_pcm_total(of, -1)) / 48000.0;
    op_free(of);
    return s;
}

}  // namespace kiv::test
