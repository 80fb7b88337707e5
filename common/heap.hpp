#pragma once
// How the process's heap (glibc malloc) gives memory back to the system.

namespace vostrel_common::heap {

// Fixes the allocator's thresholds, once at start before the workers run. By default glibc raises
// its mmap threshold to the size of the largest mapped block freed so far, and its trim threshold
// to twice that: the start-up's multi-MB documents alone set them to ~4.6 and ~9 MB, so every
// buffer below that comes from an arena afterwards and each arena keeps up to ~9 MB of freed pages
// at its top for good. Fixed, a block of 1 MiB or more is mapped and unmapped whole, and an arena
// keeps at most 2 MiB at its top.
void fix_thresholds();

// Gives back the free pages at the top of the calling thread's arena. malloc_trim() releases the
// free pages inside every arena but cuts only the main heap's top; another arena's top shrinks only
// when a large block is freed into it while the top is above the trim threshold, so a large block
// is freed here with that threshold (and the top's padding) at zero for the moment. For an idle
// moment, after the load ends: on a busy heap the pages would only be faulted in again.
void return_arena_top();

}  // namespace vostrel_common::heap
