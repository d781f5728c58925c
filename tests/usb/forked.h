// Each case runs in a forked child with a fresh test bed and its own libusb, guarded by alarm(): a hang
// becomes a failure, and nothing one case leaves behind reaches the next.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace emulated {

inline void InChild(const std::function<void()>& body, unsigned seconds = 60) {
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Under valgrind everything runs some twenty times slower.
    const char* preload = std::getenv("LD_PRELOAD");
    const bool slow = preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
    alarm(slow ? seconds * 10 : seconds);
    // There, a transfer may wait longer than the default second for its turn; cases that test the timeout
    // set their own.
    if (slow) setenv("QUORVIN_USB_TIMEOUT_MS", "20000", 0);
    body();
    std::fflush(nullptr);
    // exit, not _exit: the leak checkers look at the child's end too.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the case died of signal " << WTERMSIG(status)
                  << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed in its child (see above)";
  }
}

}  // namespace emulated
