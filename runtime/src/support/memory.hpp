// Handing memory that the allocator keeps after a burst back to the operating system.
#pragma once

namespace kiv {

// Returns the allocator's free pages to the system where it can (a no-op elsewhere). It walks the
// allocator's arenas: call it after a burst ends, not per allocation.
void release_free_memory();

}  // namespace kiv
