// GiveBackFreeMemory: hands the memory the allocator holds free back to the system.
//
// glibc's allocator keeps what is freed in the pools of the threads that freed it, and gives it
// back only when the top of a heap is free or when asked. After a burst that freed much (a scan's
// listings, a walk's pending paths, a large request body, the leftovers of ended connections)
// the program asks, so that an idle program holds only what its index needs. Safe from any
// thread; it takes the allocator's locks for a moment (milliseconds on a large heap), so it is
// called after such a burst, never per small allocation.
#pragma once

namespace base {

void GiveBackFreeMemory();

}  // namespace base
