// The process's limit of open descriptors.
#pragma once

#include <cstdint>

namespace kiv {

// Raises the soft limit of open descriptors to the hard limit (on macOS at most OPEN_MAX, the most the
// kernel grants a process that asks for "unlimited"). Returns the soft limit in force afterwards; when
// the limit cannot be read, 0. Never fails: a limit that cannot be raised stays as it is.
std::uint64_t raise_open_files_limit();

}  // namespace kiv
