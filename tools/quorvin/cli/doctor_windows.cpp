// `quorvin doctor` on Windows: the Windows route, in the order a program meets it. Which QuorvinDLL.dll the
// tool loads; which QuorvinDev.DLL Windows finds for it (the program's folder, the system folders, PATH) and
// from where, whether it loads (a 64-bit one does not), whether it is a device library at all, and whether it
// is the virtual instrument standing in for the driver's; then every slot the device library lists, whether
// the instrument there opens and answers a device-information request. Every problem names what fixes it;
// the exit status is 1 when there is any.
#if defined(_WIN32)

#include <windows.h>

#include <string>
#include <vector>

#include "quorvin.h"
#include "quorvin_manifest.h"
#include "tools/quorvin/cli/doctor.h"
#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/layer/session.h"
#include "tools/quorvin/layer/text.h"

namespace tool {
namespace {

constexpr const char* kDriver =
    "install the instrument's USB driver, which brings the 32-bit QuorvinDev.DLL (to try the tool without an "
    "instrument, --sim loads the virtual instrument from bin\\sim\\)";

// The export `name` of the loaded library, typed as the header declares it.
template <typename Function>
Function Export(void* library, std::string_view name) {
  return reinterpret_cast<Function>(
      FindSymbol(library, std::string(quorvin::manifest::ExportTableName(*quorvin::manifest::Lookup(name)))));
}

class WindowsDoctor {
 public:
  std::vector<Finding> Run() {
    if (CheckDeviceLibrary() && CheckLibrary()) CheckInstruments();
    return findings_;
  }

 private:
  void Add(bool ok, const std::string& what, const std::string& fix = "") {
    findings_.push_back({ok, what, fix});
  }

  bool CheckDeviceLibrary() {
    std::string file, error;
    void* device = LoadDeviceLibrary(file, error);
    if (device == nullptr) {
      const bool wide =
          error.find("(error " + std::to_string(ERROR_BAD_EXE_FORMAT) + ")") != std::string::npos;
      Add(false,
          std::string("no device library: ") + DeviceLibraryName() + " cannot be loaded (" + error +
              "); Windows looks for it in the program's folder, the system folders and the folders of PATH",
          wide ? "the QuorvinDev.DLL found is not a 32-bit DLL: " + std::string(kDriver) : kDriver);
      return false;
    }
    const std::string version = FileVersion(file);
    const std::string named = file.empty() ? DeviceLibraryName() : file;
    const std::string versioned = version.empty() ? "" : "version " + version + ", ";
    for (const char* function : {"CH375OpenDevice", "CH375ReadData", "CH375WriteData", "CH375CloseDevice"}) {
      if (FindSymbol(device, function) != nullptr) continue;
      Add(false, "device library: " + named + " is not a device library (it has no " + function + ")",
          "remove it, and " + std::string(kDriver));
      return false;
    }
    if (KindOfDeviceLibrary(device) == DeviceLibraryKind::kVirtual) {
      Add(false,
          "device library: " + named + " (" + versioned +
              "the virtual instrument, standing in for the driver's)",
          "remove it from its folder (it belongs in bin\\sim\\, where --sim loads it), and " +
              std::string(kDriver));
      return true;  // it answers as an instrument would: the rest still shows the route
    }
    Add(true, "device library: " + named + " (" + versioned + "a real instrument's)");
    return true;
  }

  bool CheckLibrary() {
    std::string file, message;
    library_ = LoadShippedLibrary(false, file, message);
    if (library_ == nullptr) {
      Add(false, message, "put QuorvinDLL.dll beside quorvin.exe, as the zip has them in bin\\");
      return false;
    }
    const std::string loaded = FileOfSymbol(FindSymbol(library_, "ZRUSBCheckConnect"));
    const std::string version = FileVersion(loaded.empty() ? file : loaded);
    Add(true,
        "library: " + (loaded.empty() ? file : loaded) + (version.empty() ? "" : ", version " + version));
    return true;
  }

  void CheckInstruments() {
    uint8_t list[QUORVIN_DEVICE_LIST_SIZE] = {};
    const int32_t count = Export<decltype(&::ZRGetUSBDeviceList)>(library_, "ZRGetUSBDeviceList")(list);
    if (count <= 0) {
      Add(false, "no instrument: the device library lists none",
          "connect the instrument and switch it on; in Device Manager its USB driver must be installed");
      return;
    }
    const auto check = Export<decltype(&::ZRUSBCheckConnect)>(library_, "ZRUSBCheckConnect");
    const auto information = Export<decltype(&::ZRGetDeviceInfo)>(library_, "ZRGetDeviceInfo");
    for (uint32_t slot = 0; slot < QUORVIN_DEVICE_LIST_SIZE; ++slot) {
      if (list[slot] == 0) continue;
      const std::string where = "slot " + std::to_string(slot) + ": ";
      if (check(slot) != 0) {
        Add(false, where + "an instrument is listed, but it cannot be opened",
            "close the other program that has it open, or unplug it and plug it in again");
        continue;
      }
      DeviceInfo info{};
      if (information(slot, &info) != 0) {
        Add(false, where + "the instrument opens, but does not answer a device-information request",
            "switch it off and on again; if that does not help, report it (quorvin list --verbose)");
        continue;
      }
      const std::string model = FieldText(info.textW3), serial = FieldText(info.textW23);
      Add(true, where + (model.empty() ? "an instrument" : model) +
                    (serial.empty() ? "" : ", serial " + serial) + ", answers");
    }
  }

  void* library_ = nullptr;
  std::vector<Finding> findings_;
};

}  // namespace

std::vector<Finding> WindowsFindings() {
  WindowsDoctor doctor;
  return doctor.Run();
}

}  // namespace tool

#endif
