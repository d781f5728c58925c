// The device library as the shipped library imports it (QuorvinDev.DLL / libquorvindev.so.1).
#pragma once

#include "transport/device_library.h"

namespace quorvin {

// Built on every call, so that nothing needs initialising when the library loads.
DeviceLibrary ImportedDevice();

}  // namespace quorvin
