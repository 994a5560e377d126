// Giving memory back to the system after a burst: the allocator keeps freed memory in its arenas (the
// process's high-water mark) unless asked to return it.
#pragma once

namespace kiv {

// Returns the allocator's free pages to the system where it can (a no-op elsewhere). It walks the
// allocator's arenas: call it after a burst ends, not per allocation.
void release_free_memory();

// The same, a quarter of a second from now and off the calling thread. Calls made while one is pending
// fold into it. Never throws.
void release_free_memory_soon();

}  // namespace kiv
