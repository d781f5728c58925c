// SIGINT and SIGTERM (Ctrl+C), and the closed pipe.
//
// By default an interrupt ends the tool at once, as it would without handlers, but first removes the
// temporary file registered at the time, so that an interrupted screenshot leaves nothing behind; while a
// file is put in place or the state is saved, the signals are held (SignalsHeld) and acted on afterwards. A
// loop that stops cleanly (dmm) asks for the interrupt as a flag instead. SIGPIPE is ignored: a write to a
// closed pipe fails with EPIPE, which the output treats as the reader having gone.
#pragma once

#include <chrono>
#include <string>

namespace tool {

void InstallSignalHandlers();

// While a CleanStop lives, SIGINT and SIGTERM set a flag instead of ending the process.
class CleanStop {
 public:
  CleanStop();
  ~CleanStop();
  CleanStop(const CleanStop&) = delete;
  CleanStop& operator=(const CleanStop&) = delete;
  // The signal that asked for the stop, or 0.
  int requested() const;
};

// The file that an interrupt removes before the process ends, while a guard lives. One at a time.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(const std::string& file);
  ~TemporaryFileGuard();
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
};

// While a SignalsHeld lives, SIGINT and SIGTERM wait: one that comes is acted on when the last SignalsHeld
// ends, so that what is done under it (putting a file in place, saving the state) is done whole.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// Sleeps until `deadline` on the steady clock; returns early (false) when a stop was asked for.
bool SleepUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace tool
