// The tool's hold on the library: the shipped library loaded at run time (see library_files.h for where),
// every export looked up by its exact export-table name, and with --sim the virtual instrument's device
// library loaded first, so that the library binds to it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorvin.h"
#include "quorvin_manifest.h"
#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/meanings_text.h"

namespace tool {

// A failure the tool reports as one line on stderr; `exit_code` is what the process returns. An empty message
// prints nothing (the reader of the output went away).
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message, int exit_code = 1)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

struct SessionOptions {
  uint32_t device = 0;                // the slot; the handle carries transport field 0
  std::optional<std::string> serial;  // instead of the slot: the instrument whose serial this is
  bool sim = false;                   // use the virtual instrument
  std::string sim_state;      // the virtual instrument's state: loaded, saved at the end, locked between
  bool sim_realtime = false;  // with --sim: intervals pass in real time, not only on the virtual clock
  double lock_timeout = 30;   // seconds a run waits for the state's lock before it gives up
  uint64_t sim_seed = 1;
  std::optional<uint32_t> sim_slots;  // bit i: an instrument in slot i
};

class Session {
 public:
  // Loads the libraries and, with --serial, finds the instrument.
  explicit Session(const SessionOptions& options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The export named `name` (decorated on 32-bit Windows when `decorated`), typed as the header declares it.
  // The export `entry` of the manifest, under its name in this platform's export table.
  template <typename Function>
  Function Get(const quorvin::manifest::Export& entry) const {
    return reinterpret_cast<Function>(Address(quorvin::manifest::ExportTableName(entry)));
  }

  uint32_t handle() const { return slot_; }
  uint32_t slot() const { return slot_; }
  bool sim() const { return options_.sim; }
  const SessionOptions& options() const { return options_; }
  // The files loaded: the shipped library, and the virtual instrument's device library with --sim.
  const std::string& library_file() const { return library_file_; }
  const std::string& virtual_device_file() const { return virtual_device_file_; }
  // The device library the shipped library runs on, recognised by what it exports (the virtual instrument
  // also without --sim, when the loader found it), and its file (empty when unknown).
  DeviceLibraryKind device_library_kind() const { return device_kind_; }
  const std::string& device_library_file() const { return device_file_; }
  // A function of the device library the shipped library is bound to (its diagnostics), found through the
  // library's own dependencies; null when that device library has none of that name.
  void* DeviceLibraryFunction(const char* name) const;
  // What the loaded device library makes of the numbers (empty for a real instrument's).
  const DeviceMeanings& meanings() const { return meanings_; }
  // Fails with a clear line when no instrument answers at the slot.
  void RequireInstrument() const;
  // Lets `seconds` pass: on the virtual instrument's clock with --sim (and in real time with --sim-realtime),
  // else by sleeping.
  void Wait(double seconds) const;
  // Moves the virtual instrument's clock on by `seconds` (nothing without --sim).
  void AdvanceVirtualClock(double seconds) const;
  // Saves the virtual instrument's state (with --sim-state) and keeps its lock, for a process that runs on;
  // true when saved or nothing to save, false (errno set) when the save failed.
  bool KeepState() const;
  // Saves the virtual instrument's state (with --sim-state) and fails when it saw a protocol fault.
  void Finish() const;

 private:
  void* Address(std::string_view exported) const;
  void* SimAddress(const char* name) const;
  void SelectBySerial(const std::string& serial);
  void LockState() const;

  SessionOptions options_;
  uint32_t slot_ = 0;
  void* library_ = nullptr;
  void* virtual_device_ = nullptr;
  std::string library_file_;
  std::string virtual_device_file_;
  DeviceLibraryKind device_kind_ = DeviceLibraryKind::kNone;
  std::string device_file_;
  DeviceMeanings meanings_;
};

// Looks up an export of the header, typed by the header's declaration, under the name the export manifest
// gives it on this platform; a name the manifest does not hold fails to build.
#define QUORVIN_EXPORT(session, function) \
  (session).Get<decltype(&::function)>(quorvin::manifest::Find(#function))

// The slot among `serials` (slot, serial) whose serial is `wanted`; fails naming what was found when none or
// several match.
struct SlotSerial {
  uint32_t slot;
  std::string serial;
};
uint32_t SlotOfSerial(const std::vector<SlotSerial>& serials, const std::string& wanted);

}  // namespace tool
