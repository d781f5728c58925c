// The tool's hold on the library: the shipped library loaded at run time (libquorvin.so.1 / QuorvinDLL.dll,
// found next to the tool), every export looked up by its exact export-table name, and with --sim the virtual
// instrument's device library loaded first, so that the library binds to it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "quorvin.h"

namespace tool {

// A failure the tool reports as one line on stderr; `exit_code` is what the process returns.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message, int exit_code = 1)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

struct SessionOptions {
  uint32_t device = 0;    // the slot; the handle carries transport field 0
  bool sim = false;       // use the virtual instrument
  std::string sim_state;  // load the virtual instrument's state from here, save it back at the end
  uint64_t sim_seed = 1;
  std::optional<uint32_t> sim_slots;  // bit i: an instrument in slot i
};

class Session {
 public:
  explicit Session(const SessionOptions& options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The export named `name` (decorated on 32-bit Windows when `decorated`), typed as the header declares it.
  template <typename Function>
  Function Get(const char* name, int argument_bytes, bool decorated) const {
    return reinterpret_cast<Function>(Address(name, argument_bytes, decorated));
  }

  uint32_t handle() const { return options_.device; }
  uint32_t slot() const { return options_.device; }
  bool sim() const { return options_.sim; }
  // Fails with a clear line when no instrument answers at the slot.
  void RequireInstrument() const;
  // Lets `seconds` pass: on the virtual instrument's clock with --sim, else by sleeping.
  void Wait(double seconds) const;
  // Saves the virtual instrument's state (with --sim-state) and fails when it saw a protocol fault.
  void Finish() const;

 private:
  void* Address(const char* name, int argument_bytes, bool decorated) const;
  void* SimAddress(const char* name) const;

  SessionOptions options_;
  void* library_ = nullptr;
  void* virtual_device_ = nullptr;
};

// Looks up an export of the header by its name in the export table, typed by the header's declaration.
#define QUORVIN_EXPORT(session, function, argument_bytes, decorated) \
  (session).Get<decltype(&::function)>(#function, argument_bytes, decorated)

// The folder of the running program.
std::string ProgramFolder();

}  // namespace tool
