#include "tools/quorvin/usb_report.h"

#include <cstdint>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tool {
namespace {

using Report = uint32_t (*)(char* buffer, uint32_t capacity);

// The diagnostics function of the device library already in the process (loaded as the library's
// dependency, or first with --sim), found by its file name without loading anything new.
Report FindReport() {
#if defined(_WIN32)
  HMODULE device = GetModuleHandleA("QuorvinDev.DLL");
  if (device == nullptr) return nullptr;
  return reinterpret_cast<Report>(reinterpret_cast<void*>(GetProcAddress(device, "QuorvinUsbReport")));
#else
  void* device = dlopen("libquorvindev.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (device == nullptr) return nullptr;
  auto report = reinterpret_cast<Report>(dlsym(device, "QuorvinUsbReport"));
  dlclose(device);  // only the reference that RTLD_NOLOAD took; the library stays loaded
  return report;
#endif
}

}  // namespace

std::string DeviceLibraryReport() {
  const Report report = FindReport();
  if (report == nullptr)
    return "the device library in use gives no diagnostics (only the USB device library does; not the "
           "virtual instrument of --sim)\n";
  std::vector<char> text(report(nullptr, 0) + 1);
  report(text.data(), static_cast<uint32_t>(text.size()));
  return text.data();
}

}  // namespace tool
