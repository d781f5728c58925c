#include "tools/quorvin/layer/session.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "devices/virtual/virtual_instrument.h"
#include "files/user_file.h"
#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/signals.h"
#include "tools/quorvin/layer/text.h"

namespace tool {

Session::Session(const SessionOptions& options) : options_(options), slot_(options.device) {
  std::string message;
  if (options_.sim) {
    // Loaded first and globally: the library's need for the device library binds to it.
    virtual_device_ = LoadVirtualInstrument(virtual_device_file_, message);
    if (virtual_device_ == nullptr) throw Failure(message);
    reinterpret_cast<decltype(&::VirtualReset)>(SimAddress("VirtualReset"))(options_.sim_seed);
    if (!options_.sim_state.empty()) {
      // Locks the state until Finish saves it; a file that is not there yet is a fresh start, in a folder
      // that must be there. Where it could not be saved, the run stops before it does anything.
      quorvin::files::Destination destination;
      std::string reason;
      if (!quorvin::files::Examine(options_.sim_state, destination, reason))
        throw Failure("cannot keep the virtual instrument's state in " + options_.sim_state + ": " + reason);
      if (destination.kind == quorvin::files::Destination::Kind::kDevice)
        throw Failure("cannot keep the virtual instrument's state in " + options_.sim_state +
                      ": it is not a regular file");
      LockState();
      errno = 0;
      const int32_t loaded = reinterpret_cast<decltype(&::VirtualLoadState)>(SimAddress("VirtualLoadState"))(
          options_.sim_state.c_str());
      const int error = errno;
      if (loaded != 0 && error == EINVAL)
        throw Failure(options_.sim_state +
                      " is not a saved state of the virtual instrument (remove it to start afresh)");
      if (loaded != 0 && error != ENOENT)
        throw Failure("cannot read the virtual instrument's state " + options_.sim_state + ": " +
                      SystemError(error));
    }
    if (options_.sim_slots)
      reinterpret_cast<decltype(&::VirtualSetSlots)>(SimAddress("VirtualSetSlots"))(*options_.sim_slots);
  } else {
    // An installed tool's own device library, before the library binds to another.
    std::string file, error;
    if (LoadInstalledDeviceLibrary(file, error) == nullptr && !file.empty())
      throw Failure("cannot load the device library " + file + ": " + error);
  }

  library_ = LoadShippedLibrary(options_.sim, library_file_, message);
  if (library_ == nullptr) throw Failure(message);
  // The device library the shipped library bound to: the virtual instrument, or the installed one (already
  // loaded with the library, so this only finds it), recognised by what it exports.
  void* device = virtual_device_;
  device_file_ = virtual_device_file_;
  if (device == nullptr) device = BoundDeviceLibrary(device_file_);
  device_kind_ = KindOfDeviceLibrary(device);
  meanings_ = MeaningsOfLibrary(device);
  if (options_.serial) SelectBySerial(*options_.serial);
}

// Throws on a missing export, so a caller may call the result without a null check;
// DeviceLibraryFunction returns null instead.
void* Session::Address(std::string_view exported) const {
  const std::string name(exported);
  void* address = FindSymbol(library_, name);
  if (address == nullptr) throw Failure("the library has no export named " + name);
  return address;
}

void* Session::DeviceLibraryFunction(const char* name) const {
  // On Linux a lookup through the library's handle searches its dependencies too; on Windows a module's
  // exports are its own, so the device library is asked by its name.
#if defined(_WIN32)
  HMODULE device = GetModuleHandleA(DeviceLibraryName());
  return device == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(device, name));
#else
  return FindSymbol(library_, name);
#endif
}

void* Session::SimAddress(const char* name) const {
  void* address = FindSymbol(virtual_device_, name);
  if (address == nullptr) throw Failure(std::string("the virtual instrument has no function named ") + name);
  return address;
}

// Takes the state's lock, saying after a second that it waits and for whom, and giving up after the timeout.
void Session::LockState() const {
  // The result is read three ways below: 0 has the lock, 1 is a lock file that cannot be used and
  // fails at once, and anything else means another process holds it, so the loop tries again.
  const auto try_lock = reinterpret_cast<decltype(&::VirtualTryLockState)>(SimAddress("VirtualTryLockState"));
  const auto start = std::chrono::steady_clock::now();
  bool said = false;
  for (;;) {
    uint32_t holder = 0;
    char lock_name[4096] = {};
    errno = 0;
    const int32_t result = try_lock(options_.sim_state.c_str(), &holder, lock_name, sizeof lock_name);
    const int error = errno;
    if (result == 0) return;
    const std::string held_by =
        holder != 0 ? "held by process " + std::to_string(holder) : "held by another process";
    if (result == 1) {
      const std::string why = error == ELOOP    ? "it is a symbolic link"
                              : error == EINVAL ? "it is not a regular file"
                                                : SystemError(error);
      throw Failure("cannot lock the virtual instrument's state " + options_.sim_state + ": the lock file " +
                    lock_name + ": " + why);
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Tested after an attempt, so a timeout of 0 still tries once. With the 50 ms pause between
    // attempts, the wait can run slightly past the limit.
    if (waited >= options_.lock_timeout)
      throw Failure("gave up waiting for " + std::string(lock_name) + " after " +
                    Number(options_.lock_timeout) + " s" + " (" + held_by +
                    "; --lock-timeout sets how long to wait)");
    // Said once, however long the wait; with a timeout of 1 s or less the failure above comes
    // first and this is not printed.
    if (!said && waited >= 1) {
      std::fprintf(stderr, "quorvin: waiting for %s, %s\n", lock_name, held_by.c_str());
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Session::SelectBySerial(const std::string& serial) {
  std::vector<uint8_t> list(QUORVIN_DEVICE_LIST_SIZE, 0);
  QUORVIN_EXPORT(*this, ZRGetUSBDeviceList)(list.data());
  std::vector<SlotSerial> serials;
  for (uint32_t slot = 0; slot < QUORVIN_DEVICE_LIST_SIZE; ++slot) {
    // Zero marks an empty slot. An occupied one whose information cannot be read is passed over as
    // well, so it neither matches nor appears among the serials found.
    if (list[slot] == 0) continue;
    DeviceInfo info{};
    if (QUORVIN_EXPORT(*this, ZRGetDeviceInfo)(slot, &info) != 0) continue;
    serials.push_back({slot, FieldText(info.textW23)});
  }
  slot_ = SlotOfSerial(serials, serial);
}

// Returns the slot only when exactly one entry equals the wanted serial, case included. For A1 at
// slots 0 and 3 it fails with '2 instruments have the serial A1 (slots 0, 3)', as picking either
// could address the wrong instrument; with no match it lists what was found.
uint32_t SlotOfSerial(const std::vector<SlotSerial>& serials, const std::string& wanted) {
  std::vector<uint32_t> matches;
  std::string found;
  for (const SlotSerial& entry : serials) {
    if (entry.serial == wanted) matches.push_back(entry.slot);
    found += (found.empty() ? "" : ", ") + entry.serial + " (slot " + std::to_string(entry.slot) + ")";
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty())
    throw Failure("no instrument has the serial " + wanted +
                  (found.empty() ? std::string("; no instrument answers") : "; found " + found));
  std::string slots;
  for (uint32_t slot : matches) slots += (slots.empty() ? "" : ", ") + std::to_string(slot);
  throw Failure(std::to_string(matches.size()) + " instruments have the serial " + wanted + " (slots " +
                slots + "); choose one with --device");
}

void Session::RequireInstrument() const {
  if (QUORVIN_EXPORT(*this, ZRUSBCheckConnect)(slot_) == 0) return;
  std::string message = "no instrument answers at slot " + std::to_string(slot_);
  if (!options_.sim) message += " (is it connected and switched on? --sim uses the virtual instrument)";
  throw Failure(message);
}

void Session::AdvanceVirtualClock(double seconds) const {
  // Written as a negated comparison so that NaN is turned away along with zero and negative times;
  // llround must not see it.
  if (!options_.sim || !(seconds > 0)) return;
  // Whole microseconds, rounded: 0.05 s advances 50000, and anything under half a microsecond
  // advances 0.
  const auto microseconds = static_cast<uint64_t>(std::llround(seconds * 1e6));
  reinterpret_cast<decltype(&::VirtualAdvanceClock)>(SimAddress("VirtualAdvanceClock"))(slot_, microseconds);
}

void Session::Wait(double seconds) const {
  if (!(seconds > 0)) return;
  AdvanceVirtualClock(seconds);
  // Simulated time has already moved above, so real sleep is needed only for a real instrument or
  // when sim_realtime asks for both.
  if (options_.sim && !options_.sim_realtime) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool Session::KeepState() const {
  // With no state to keep there is nothing that can fail, so this counts as success.
  if (!options_.sim || options_.sim_state.empty()) return true;
  return reinterpret_cast<decltype(&::VirtualKeepState)>(SimAddress("VirtualKeepState"))(
             options_.sim_state.c_str()) == 0;
}

// The state is saved before the faults are looked at, so a run that ends in a fault report still
// leaves its state on disk. A failed save throws first and hides the faults.
void Session::Finish() const {
  if (!options_.sim) return;
  if (!options_.sim_state.empty()) {
    // With SIGINT and SIGTERM held: an interrupt waits for the save to finish, so that no temporary file is
    // left and the state is whole.
    int32_t saved = 0;
    int error = 0;
    {
      const SignalsHeld held;
      errno = 0;
      saved = reinterpret_cast<decltype(&::VirtualSaveState)>(SimAddress("VirtualSaveState"))(
          options_.sim_state.c_str());
      // Read inside the block, before the destructor of held runs, since releasing the signals
      // could change errno.
      error = errno;
    }
    if (saved != 0)
      throw Failure("cannot save the virtual instrument's state to " + options_.sim_state + ": " +
                    SystemError(error));
  }
  const uint32_t faults = reinterpret_cast<decltype(&::VirtualFaultCount)>(SimAddress("VirtualFaultCount"))();
  if (faults == 0) return;
  char text[200] = {};
  reinterpret_cast<decltype(&::VirtualFaultText)>(SimAddress("VirtualFaultText"))(0, text, sizeof text);
  throw Failure("the virtual instrument saw " + std::to_string(faults) +
                " protocol fault(s), the first: " + text);
}

}  // namespace tool
