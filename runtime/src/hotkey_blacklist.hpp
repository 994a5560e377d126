// Reserved key combinations: the ones macOS itself uses (refused at registration) and common application
// shortcuts (accepted), each with the reason text shown to the user. Used by the hotkey registration route.
#pragma once

#include <string_view>

namespace kiv::hotkey_blacklist {

enum class Class {
    NotReserved,
    System,  // reserved by macOS
    Common,  // a common application shortcut
};

struct Classification {
    Class cls = Class::NotReserved;
    std::string_view reason;  // empty when not reserved
    friend bool operator==(const Classification&, const Classification&) = default;
};

// Exact, byte-for-byte comparison of a canonical accelerator text with the reserved rows.
Classification classify(std::string_view canonical);

}  // namespace kiv::hotkey_blacklist
