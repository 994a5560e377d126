// fuzz-sources: hotkey/spec.cpp hotkey/keycode.cpp hotkey_blacklist.cpp support/text.cpp support/log.cpp support/error.cpp
// Accelerator texts arrive from the control API. Any byte string must parse or be refused without a crash,
// and every accepted text must write back as its trimmed self and classify without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hotkey/spec.hpp"
#include "hotkey_blacklist.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = kiv::hotkey::parse_canonical(text);
    if (!parsed) {
        if (parsed.error().input != text || parsed.error().message.empty()) std::abort();
        return 0;
    }
    const std::string canonical = parsed->to_canonical();
    if (canonical != kiv::trim_unicode_whitespace(text)) std::abort();
    auto again = kiv::hotkey::parse_canonical(canonical);
    if (!again || *again != *parsed) std::abort();
    (void)kiv::hotkey_blacklist::classify(canonical);
    return 0;
}
