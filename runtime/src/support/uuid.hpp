// Random version-4 UUIDs in their hyphenated lower-case text form.
#pragma once

#include <string>

namespace kiv {

// 36 characters, e.g. "0b6f3c4e-5d1a-4c7e-9f2b-8a1d2e3f4a5b"; random bytes from the operating system.
std::string uuid_v4();

}  // namespace kiv
