// fuzz-sources: diagnostics/audio_file.cpp support/wav.cpp support/text.cpp support/error.cpp
// Recorded audio files: the first byte picks the extension (Ogg Opus, WAV or headerless PCM), the rest is
// written to a file that `read_audio_file` decodes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "diagnostics/audio_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kExtensions[] = {"ogg", "wav", "pcm"};
    static const std::string base = "/tmp/kiv-fuzz-audio-" + std::to_string(::getpid()) + ".";
    const std::string path = base + kExtensions[data[0] % 3];
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    auto decoded = kiv::diagnostics::read_audio_file(path);
    if (decoded && decoded->channels == 0) __builtin_trap();  // every format names at least one channel
    ::unlink(path.c_str());
    return 0;
}
