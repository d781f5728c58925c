// Counts the heap allocations that the process makes while counting is on: malloc, calloc, realloc and the
// aligned forms are taken over by this program (and thereby by every library it loads) and handed on to
// glibc's own allocator.
#pragma once

#include <cstdint>

namespace floor_bench {

void StartCountingAllocations();
// The allocations made since StartCountingAllocations, and stops counting.
uint64_t StopCountingAllocations();

}  // namespace floor_bench
