// SIGINT (Ctrl+C), SIGTERM and SIGHUP (the terminal closed), and the closed pipe; on Windows the console's
// events, and its code pages.
//
// By default an interrupt ends the tool at once, as it would without handlers, but first removes the
// temporary file registered at the time, so that an interrupted screenshot leaves nothing behind; while a
// file is put in place or the state is saved, the signals are held (SignalsHeld) and acted on afterwards. A
// loop that stops cleanly (dmm) asks for the interrupt as a flag instead. SIGPIPE is ignored: a write to a
// closed pipe fails with EPIPE, which the output treats as the reader having gone.
//
// On Windows the console's events take the signals' part: Ctrl+C is SIGINT (exit 130); Ctrl-Break, the
// console window closed, logging off and shutting down are the hang-up (exit 129, as SIGHUP): a
// clean-stopping loop then stops and its state is saved (the handler keeps Windows from ending the process
// until the tool has finished). The console's code pages, which the tool sets to UTF-8 for its output, are as
// they were again whenever the tool ends.
#pragma once

#include <chrono>
#include <string>

namespace tool {

void InstallSignalHandlers();

// The number a stop was asked by (SIGINT, SIGTERM, kHangUp), and its name for a message
// ("SIGINT"; on Windows "Ctrl+C", "Ctrl-Break").
inline constexpr int kHangUp = 1;  // SIGHUP's number, which Windows has no name for
std::string StopName(int signal_number);

// While a CleanStop lives, SIGINT, SIGTERM and SIGHUP set a flag instead of ending the process.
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

// While a SignalsHeld lives, SIGINT, SIGTERM and SIGHUP wait: one that comes is acted on when the last
// SignalsHeld ends, so that what is done under it (putting a file in place, saving the state) is done whole.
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
