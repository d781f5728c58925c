/* A preload for the tool's tests: the one write of a whole screen image (230454 bytes) waits for a signal
 * instead of writing, so that a test can interrupt the tool in the middle of a screenshot. Every other write
 * goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>

ssize_t write(int descriptor, const void* data, size_t count) {
  static ssize_t (*next)(int, const void*, size_t);
  if (count == 230454) {
    for (;;) pause();
  }
  if (next == 0) *(void**)&next = dlsym(RTLD_NEXT, "write");
  return next(descriptor, data, count);
}
