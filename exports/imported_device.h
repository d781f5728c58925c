// The device library as the shipped library imports it (QuorvinDev.DLL / libquorvindev.so.1).
#pragma once

#include "transport/device_library.h"

namespace quorvin {

// A constant table of the four imported functions: the loader fills in their addresses, so nothing runs when
// the library loads and nothing is built per call.
extern const DeviceLibrary kImportedDevice;

inline const DeviceLibrary& ImportedDevice() {
  return kImportedDevice;
}

}  // namespace quorvin
