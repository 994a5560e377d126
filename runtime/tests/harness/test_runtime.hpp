// The runtime a test runs its tasks on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "support/runtime.hpp"

namespace kiv::test {

// A runtime with `workers` worker threads; throws (failing the test) when it cannot be built.
inline std::unique_ptr<rt::Runtime> make_runtime(std::size_t workers = 4,
                                                 rt::Duration keep_alive = std::chrono::seconds(10)) {
    auto built = rt::Runtime::build(workers, keep_alive);
    if (!built) throw std::runtime_error("cannot build the test runtime");
    return std::move(*built);
}

}  // namespace kiv::test
