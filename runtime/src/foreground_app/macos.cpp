#include "foreground_app/macos.hpp"

#include <mutex>

namespace kiv::foreground_app::macos {

void init() {
    static std::once_flag once;
    std::call_once(once, [] {});
}

}  // namespace kiv::foreground_app::macos
