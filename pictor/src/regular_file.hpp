// Reading files named by outside input (sources, launchers, icon paths, theme
// descriptions) without ever blocking: only regular files are read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pictor {

enum class ReadLimit {
    head,       // the first `limit` bytes are enough
    whole_file  // a file longer than `limit` is refused
};

// Opens `path` without blocking (a FIFO or a device never stalls the open),
// checks on the open descriptor that it is a regular file and reads it.
// Nothing for any other kind of file, a file that cannot be read, or a file
// over the limit when the whole of it is wanted.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit, ReadLimit mode);

}  // namespace pictor
