// Giving memory back to the system after a burst of large requests: the allocator keeps freed memory in
// its arenas (the process's high-water mark) unless asked to return it.
#pragma once

#include <cstddef>

namespace kiv {

// Asks the allocator, a quarter of a second from now and off the calling thread, to return the free
// memory it holds. Calls made while one is pending fold into it. Never throws.
void release_free_memory_soon();

}  // namespace kiv
