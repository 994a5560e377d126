#include "input_pool.hpp"

namespace kiv {

struct InputPool::Inner {};

InputPool InputPool::make_default() {
    InputPool p;
    p.inner_ = std::make_shared<Inner>();
    return p;
}

void InputPool::refill() const {}
void InputPool::watch_changes() const {}

}  // namespace kiv
