// Putting a finished PNG at the caller's path. Used by the request handler.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace pictor {

// Writes `data` to a new staging file with a short random name in the
// directory of `output` (made with its missing parents first when needed) and
// moves it onto `output` with one rename, so an existing file at `output`
// stays intact until the new one is complete, and an output name of any
// allowed length leaves room for the staging name.
// The error is the reply reason: "mkdir-failed:" or "write-failed:" followed
// by the system's description of the failure.
std::expected<void, std::string> write_output_file(const std::string& output, const std::vector<std::uint8_t>& data);

}  // namespace pictor
