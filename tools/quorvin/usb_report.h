// `quorvin list --verbose`: the device library's own diagnostics, when it has any. The USB device library
// (devices/usb/) exports QuorvinUsbReport; the fake and the virtual instrument do not, and then this says so.
#pragma once

#include <string>

namespace tool {

// The diagnostics text of the device library that the loaded library bound to (one line per matching USB
// device, with its slot, bus and port path, serial and why it cannot be opened), or a line saying that this
// device library gives none. Call it once the library is loaded.
std::string DeviceLibraryReport();

}  // namespace tool
