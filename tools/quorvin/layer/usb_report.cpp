#include "tools/quorvin/layer/usb_report.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/quorvin/layer/session.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tool {
namespace {

using TextFunction = uint32_t (*)(char* buffer, uint32_t capacity);
using FailureFunction = int32_t (*)(uint32_t index, char* buffer, uint32_t capacity);

// A function of the device library already in the process (loaded as the library's dependency, or first
// with --sim), found by the library's file name without loading anything new.
void* FindDeviceFunction(const char* name) {
#if defined(_WIN32)
  HMODULE device = GetModuleHandleA("QuorvinDev.DLL");
  if (device == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(device, name));
#else
  void* device = dlopen("libquorvindev.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (device == nullptr) return nullptr;
  void* function = dlsym(device, name);
  dlclose(device);  // only the reference that RTLD_NOLOAD took; the library stays loaded
  return function;
#endif
}

// Calls twice: with no buffer to learn the length, then with one that is a byte longer for the
// terminator.
std::string TextOf(TextFunction function) {
  std::vector<char> text(function(nullptr, 0) + 1);
  function(text.data(), static_cast<uint32_t>(text.size()));
  return text.data();
}

constexpr const char* kNoDiagnostics =
    "the device library in use gives no diagnostics (only the USB device library does; not the virtual "
    "instrument of --sim)\n";

}  // namespace

std::string DeviceLibraryReport() {
  const auto report = reinterpret_cast<TextFunction>(FindDeviceFunction("QuorvinUsbReport"));
  return report == nullptr ? kNoDiagnostics : TextOf(report);
}

Json DeviceLibraryDiagnostics() {
  if (const auto json = reinterpret_cast<TextFunction>(FindDeviceFunction("QuorvinUsbReportJson"))) {
    // The `false` turns parse exceptions off, so malformed JSON comes back as a discarded value
    // and the text report is used instead.
    Json parsed = Json::parse(TextOf(json), nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  return DeviceLibraryReport();
}

void RequireUsbTrace() {
  const Json diagnostics = DeviceLibraryDiagnostics();
  if (!diagnostics.is_object() || !diagnostics.contains("settings"))
    throw Failure("--usb-trace: " +
                  (diagnostics.is_object()
                       ? diagnostics.value("error", std::string("no diagnostics"))
                       : std::string("the device library in use writes no trace (only the "
                                     "USB device library does)")) +
                  "; nothing was done");
  const Json& trace = diagnostics["settings"]["trace"];
  if (!trace.value("recording", false))
    throw Failure("--usb-trace: " + trace.value("error", std::string("the trace is not being written")) +
                  "; nothing was done");
}

std::string ExplainFailure(const Session& session, const Failure& failure) {
  const std::string original = failure.what();
  // Exit code 2 means a wrong command line, which no USB transfer explains, and an empty message
  // has to stay empty because it stands for printing nothing.
  if (failure.exit_code() != 1 || original.empty() || session.sim()) return original;
  const auto last = reinterpret_cast<FailureFunction>(session.DeviceLibraryFunction("QuorvinUsbLastFailure"));
  if (last == nullptr) return original;
  // Zeroed, so that the test of the first character holds even if the function writes nothing.
  char text[512] = {};
  if (last(session.slot(), text, sizeof text) == 0 || text[0] == '\0') return original;
  return "slot " + std::to_string(session.slot()) + ": " + text + "; so the call failed: " + original;
}

}  // namespace tool
