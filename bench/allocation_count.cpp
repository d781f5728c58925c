/*
 * Wraps the C allocation functions so that each request passes through a shared counter and then
 * on to glibc's `__libc_` entry points. Start and Stop bracket the measured stretch by switching
 * one flag; outside it requests pass uncounted. The count is of requests, not bytes or live
 * blocks: a failed one counts too, and frees do not lower it.
 */
#include "allocation_count.h"

#include <cerrno>
#include <cstddef>

extern "C" {
// The wrappers call these names because calling malloc from within malloc would recurse without
// end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);
}

namespace {

// The benchmark is single-threaded; nothing else allocates while it counts.
bool counting = false;
uint64_t allocations = 0;

void Count() {
  if (counting) ++allocations;
}

}  // namespace

namespace floor_bench {

void StartCountingAllocations() {
  allocations = 0;
  counting = true;
}

uint64_t StopCountingAllocations() {
  counting = false;
  return allocations;
}

}  // namespace floor_bench

extern "C" {

void* malloc(std::size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* memory, std::size_t size) {
  // One request, whether the block is resized in place or moved.
  Count();
  return __libc_realloc(memory, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
  Count();
  void* const block = __libc_memalign(alignment, size);
  // Failure is reported through the result, and `*memory` keeps its old value.
  if (block == nullptr) return ENOMEM;
  *memory = block;
  return 0;
}

void free(void* memory) {
  __libc_free(memory);
}

}  // extern "C"
