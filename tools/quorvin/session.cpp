/*
 * Loads the shipped library at run time and stands between the tool and its instrument, real or
 * virtual. The constructor does the loading: with `sim` the virtual device library comes first and
 * has its state prepared, then the main library follows. Later calls go through addresses looked
 * up by name, by `Address` in the main library and by `SimAddress` in the virtual one. `Finish`
 * belongs at the end of a run, since it saves the virtual state and reports the faults gathered
 * until then. Problems surface as a thrown `Failure`.
 */
#include "tools/quorvin/session.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "devices/virtual/virtual_instrument.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace tool {
namespace {

#if defined(_WIN32)
constexpr const char* kLibraryFile = "QuorvinDLL.dll";
constexpr const char* kVirtualDeviceFile = "sim\\QuorvinDev.DLL";
// Only quoted in the hint when loading fails; nothing here opens a file by this name.
constexpr const char* kDeviceLibraryName = "QuorvinDev.DLL";
#else
constexpr const char* kLibraryFile = "libquorvin.so.1";
constexpr const char* kVirtualDeviceFile = "sim/libquorvindev.so.1";
constexpr const char* kDeviceLibraryName = "libquorvindev.so.1";
#endif

std::string Join(const std::string& folder, const char* file) {
#if defined(_WIN32)
  return folder + "\\" + file;
#else
  return folder + "/" + file;
#endif
}

// Returns null and fills `error` on failure; on success `error` is left alone. RTLD_NOW resolves
// function references at once, so a missing symbol fails here rather than at the first call.
// `global` makes the symbols available to libraries loaded later, and has no effect on Windows.
void* Load(const std::string& file, bool global, std::string& error) {
#if defined(_WIN32)
  (void)global;
  void* handle = reinterpret_cast<void*>(LoadLibraryA(file.c_str()));
  if (handle == nullptr) error = "Windows error " + std::to_string(GetLastError());
  return handle;
#else
  void* handle = dlopen(file.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle == nullptr) error = dlerror();
  return handle;
#endif
}

void* Lookup(void* library, const std::string& name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
#else
  return dlsym(library, name.c_str());
#endif
}

// The error_code form makes an unreadable path count as absent instead of throwing. A folder of
// that name does not count either.
bool Exists(const std::string& file) {
  std::error_code error;
  return std::filesystem::is_regular_file(file, error);
}

}  // namespace

std::string ProgramFolder() {
#if defined(_WIN32)
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string file(path, length);
  const std::size_t slash = file.find_last_of("\\/");
#else
  char path[4096] = {};
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives an empty name, which ends as "." below.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string file = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
  const std::size_t slash = file.rfind('/');
#endif
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

Session::Session(const SessionOptions& options) : options_(options) {
  const std::string folder = ProgramFolder();
  std::string error;
  if (options_.sim) {
    // Loaded first and globally: the library's need for the device library binds to it.
    const std::string file = Join(folder, kVirtualDeviceFile);
    if (!Exists(file)) throw Failure("the virtual instrument is missing: no " + file);
    virtual_device_ = Load(file, true, error);
    if (virtual_device_ == nullptr)
      throw Failure("cannot load the virtual instrument " + file + ": " + error);
    // The order matters: the seeded reset, then the saved state, then the slots, so that an
    // explicit `sim_slots` is applied on top of whatever state was restored.
    reinterpret_cast<decltype(&::VirtualReset)>(SimAddress("VirtualReset"))(options_.sim_seed);
    // A state file that does not exist yet is no error: the run starts from the seeded reset, and
    // `Finish` writes to that path.
    if (!options_.sim_state.empty() && Exists(options_.sim_state) &&
        reinterpret_cast<decltype(&::VirtualLoadState)>(SimAddress("VirtualLoadState"))(
            options_.sim_state.c_str()) != 0) {
      throw Failure(options_.sim_state + " is not a saved state of the virtual instrument");
    }
    if (options_.sim_slots)
      reinterpret_cast<decltype(&::VirtualSetSlots)>(SimAddress("VirtualSetSlots"))(*options_.sim_slots);
  }

  // Next to the tool first (the build tree and an installed tool alike), else wherever the system finds it.
  std::string file = Join(folder, kLibraryFile);
  // A bare file name, without a folder, makes the system loader search its usual places.
  if (!Exists(file)) file = kLibraryFile;
  library_ = Load(file, false, error);
  if (library_ == nullptr) {
    std::string hint;
    if (!options_.sim)
      hint = " (is the device library " + std::string(kDeviceLibraryName) +
             " installed? --sim uses the virtual instrument)";
    throw Failure("cannot load the library " + file + ": " + error + hint);
  }
}

void* Session::Address(const char* name, int argument_bytes, bool decorated) const {
  std::string exported = name;
#if defined(_WIN32)
  // Builds the stdcall form of the name: `Name` with 8 argument bytes becomes `_Name@8`. A wrong
  // byte count therefore shows up as a missing export.
  if (decorated) exported = "_" + exported + "@" + std::to_string(argument_bytes);
#else
  (void)argument_bytes;
  (void)decorated;
#endif
  void* address = Lookup(library_, exported);
  if (address == nullptr) throw Failure("the library has no export named " + exported);
  return address;
}

// Call only with `sim` set: without it `virtual_device_` stays null and there is no library to
// search.
void* Session::SimAddress(const char* name) const {
  void* address = Lookup(virtual_device_, name);
  if (address == nullptr) throw Failure(std::string("the virtual instrument has no function named ") + name);
  return address;
}

void Session::RequireInstrument() const {
  // Zero means that an instrument answered; any other result ends in the failure.
  if (QUORVIN_EXPORT(*this, ZRUSBCheckConnect, 4, false)(options_.device) == 0) return;
  std::string message = "no instrument answers at slot " + std::to_string(options_.device);
  if (!options_.sim) message += " (is it connected and switched on? --sim uses the virtual instrument)";
  throw Failure(message);
}

void Session::Wait(double seconds) const {
  if (seconds <= 0) return;
  if (options_.sim) {
    // Rounded, because a product that falls just below a whole number would lose a microsecond if
    // cut off: 0.0025 s becomes 2500. The early return above keeps negative times out of the
    // unsigned cast.
    const auto microseconds = static_cast<uint64_t>(std::llround(seconds * 1e6));
    reinterpret_cast<decltype(&::VirtualAdvanceClock)>(SimAddress("VirtualAdvanceClock"))(options_.device,
                                                                                          microseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void Session::Finish() const {
  if (!options_.sim) return;
  // Saved before the faults are looked at, so a run that saw faults still keeps its state. If
  // saving fails, that failure is reported and the faults are not read.
  if (!options_.sim_state.empty() && reinterpret_cast<decltype(&::VirtualSaveState)>(
                                         SimAddress("VirtualSaveState"))(options_.sim_state.c_str()) != 0) {
    throw Failure("cannot save the virtual instrument's state to " + options_.sim_state);
  }
  const uint32_t faults = reinterpret_cast<decltype(&::VirtualFaultCount)>(SimAddress("VirtualFaultCount"))();
  if (faults == 0) return;
  char text[200] = {};
  // Index 0 asks for the first fault, the only one quoted; the count in the message tells how many
  // there were.
  reinterpret_cast<decltype(&::VirtualFaultText)>(SimAddress("VirtualFaultText"))(0, text, sizeof text);
  throw Failure("the virtual instrument saw " + std::to_string(faults) +
                " protocol fault(s), the first: " + text);
}

}  // namespace tool
