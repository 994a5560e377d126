/*
 * Turns a captured exception into text by rethrowing it; one of a non-standard type yields just
 * the caller's label.
 */
#include "support/run_blocking.hpp"

#include <fmt/format.h>

namespace kiv::rt {

std::string panic_text(const std::exception_ptr& e, std::string_view panic) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return fmt::format("{}: {}", panic, ex.what());
    } catch (...) {
        return std::string(panic);
    }
}

}  // namespace kiv::rt
