/*
 * Asks glibc's allocator to return the free heap memory it holds.
 */
#include "base/free_memory.h"

#include <malloc.h>

namespace base {

void GiveBackFreeMemory() { malloc_trim(0); }

}  // namespace base
