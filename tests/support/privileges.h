// What a C++ test needs beyond a normal user's rights, decided here once: a test that lacks it skips with its
// reason, which the test command counts as skipped ("needs root: ..."), never as a failure or a silent pass.
#pragma once

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>

#include <cstdlib>
#endif

namespace privileges {

// Whether the tests run as root (never on Windows, where no test needs it).
inline bool Root() {
#if defined(_WIN32)
  return false;
#else
  return geteuid() == 0;
#endif
}

// Whether this process can make a private mount namespace as root (`unshare -m`), for a tmpfs of its own:
// asked once per test program.
inline bool PrivateMounts() {
#if defined(_WIN32)
  return false;
#else
  static const bool can = Root() && std::system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
  return can;
#endif
}

}  // namespace privileges

// Skips the running test unless it runs as root; `why` says what root is for.
#define QUORVIN_NEEDS_ROOT(why) \
  if (!privileges::Root()) GTEST_SKIP() << "needs root: " << why

// Skips the running test unless it can mount a tmpfs of its own in a private mount namespace.
#define QUORVIN_NEEDS_PRIVATE_MOUNTS(why) \
  if (!privileges::PrivateMounts()) GTEST_SKIP() << "needs root and unshare -m: " << why
