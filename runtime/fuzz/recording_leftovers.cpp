// fuzz-sources: archive_recovery.cpp archive.cpp archive_encoder.cpp uplink_codec.cpp support/sync.cpp support/async_waiter.cpp support/display.cpp support/log.cpp support/error.cpp
// What start-up recovery reads from disk: a leftover Ogg temporary's first page (the format of a raw copy
// without its note) and the journal of live recordings in other folders. The first byte picks which; the
// rest is the file. Any bytes must be read or refused without a crash; what is accepted must be sane.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "archive.hpp"
#include "archive_recovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::string path = "/tmp/kiv-fuzz-leftover-" + std::to_string(::getpid());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    if (data[0] % 2 == 0) {
        auto format = kiv::archive::read_ogg_format(path);
        if (format && (format->sample_rate == 0 || format->channels == 0 || format->channels > 2)) std::abort();
    } else {
        for (const auto& e : kiv::archive::journal_entries(path))
            if (e.id.empty() || e.id.find('/') != std::string::npos || e.dir.empty()) std::abort();
    }
    return 0;
}
