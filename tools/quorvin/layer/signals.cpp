#include "tools/quorvin/layer/signals.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tool {
namespace {

volatile std::sig_atomic_t g_stop_mode = 0;
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_temporary_set = 0;
char g_temporary[4096];
volatile std::sig_atomic_t g_held = 0;
volatile std::sig_atomic_t g_pending = 0;

#if defined(_WIN32)
UINT g_output_code_page = 0;  // the console's code pages before the tool set its own; 0 without a console
UINT g_input_code_page = 0;

void RestoreConsole() {
  if (g_output_code_page != 0) SetConsoleOutputCP(g_output_code_page);
  if (g_input_code_page != 0) SetConsoleCP(g_input_code_page);
}
#endif

// What a stop by `signal_number` does when nothing holds it: the temporary file goes, and then either the
// clean-stopping loop is told or the process ends as the signal would end it.
void Act(int signal_number) {
  if (g_temporary_set != 0) {
#if defined(_WIN32)
    DeleteFileA(g_temporary);
#else
    unlink(g_temporary);
#endif
  }
  if (g_stop_mode != 0) {
    g_stop = signal_number;
    return;
  }
#if defined(_WIN32)
  RestoreConsole();
  ExitProcess(static_cast<UINT>(128 + signal_number));
#else
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
#endif
}

void OnInterrupt(int signal_number) {
  if (g_held != 0) {
    g_pending = signal_number;
    return;
  }
  Act(signal_number);
}

#if defined(_WIN32)
// Runs on a thread of its own, which Windows starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  OnInterrupt(event == CTRL_C_EVENT ? SIGINT : kHangUp);
  // After these three Windows ends the process as soon as the handler returns: the handler waits, so that
  // the tool finishes (a loop saves its state, a held write ends) and ends the process itself.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}
#endif

}  // namespace

void InstallSignalHandlers() {
#if defined(_WIN32)
  // A process without a console has code pages 0: nothing to set or restore.
  g_output_code_page = GetConsoleOutputCP();
  g_input_code_page = GetConsoleCP();
  if (g_output_code_page != 0) {
    SetConsoleOutputCP(CP_UTF8);
    std::atexit(&RestoreConsole);
  }
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: a write to a pipe or terminal goes on after the handler.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);  // the terminal closed: a log stops and saves its state, as on Windows
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

std::string StopName(int signal_number) {
#if defined(_WIN32)
  return signal_number == SIGINT ? "Ctrl+C" : "Ctrl-Break or the console closing";
#else
  return signal_number == SIGINT ? "SIGINT" : signal_number == SIGHUP ? "SIGHUP" : "SIGTERM";
#endif
}

CleanStop::CleanStop() {
  // Cleared before the mode goes on; the other way round, a signal between the two lines would be
  // forgotten.
  g_stop = 0;
  g_stop_mode = 1;
}
CleanStop::~CleanStop() {
  g_stop_mode = 0;
}
int CleanStop::requested() const {
  return g_stop;
}

TemporaryFileGuard::TemporaryFileGuard(const std::string& file) {
  // Off while the path is copied, so that an interrupt cannot remove a half-written name.
  g_temporary_set = 0;
  const std::size_t length = std::min(file.size(), sizeof g_temporary - 1);
  std::memcpy(g_temporary, file.data(), length);
  g_temporary[length] = '\0';
  // A path of 4096 bytes or more was cut above and stays unregistered, since the cut name could be
  // another file's.
  g_temporary_set = file.size() < sizeof g_temporary ? 1 : 0;
}
TemporaryFileGuard::~TemporaryFileGuard() {
  g_temporary_set = 0;
}

SignalsHeld::SignalsHeld() {
  g_held = g_held + 1;
}
SignalsHeld::~SignalsHeld() {
  g_held = g_held - 1;
  if (g_held != 0 || g_pending == 0) return;
  const int signal_number = g_pending;
  g_pending = 0;
  OnInterrupt(signal_number);
}

// In slices, so that a stop is seen within one whatever the signal did to the sleep (a sanitizer's runtime
// may hold a signal back until the call returns).
bool SleepUntil(std::chrono::steady_clock::time_point deadline) {
  while (g_stop == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
  return false;
}

}  // namespace tool
