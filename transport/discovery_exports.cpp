// Exported discovery functions. They talk to the device library directly, without a device handle.
#include "exports/imported_device.h"
#include "quorvin.h"
#include "transport/discovery.h"

using quorvin::ImportedDevice;

extern "C" {

QUORVIN_API int32_t QUORVIN_CALL ZRGetUSBDeviceList(uint8_t* list) {
  if (list == nullptr) return 0;
  return quorvin::UsbEnumerate(ImportedDevice(), list);
}

QUORVIN_API int32_t QUORVIN_CALL ZRUSBCheckConnect(uint32_t index) {
  return quorvin::UsbCheckConnect(ImportedDevice(), index);
}

QUORVIN_API int32_t QUORVIN_CALL ZRGetCOMDeviceList(uint32_t /*reserved*/) {
  return 1;
}

QUORVIN_API int32_t QUORVIN_CALL ZRNetCheckConnect(uint32_t /*reserved1*/, uint32_t /*reserved2*/) {
  return 0;
}

}  // extern "C"

#if !defined(_WIN32)
// One entry under two names; on Windows the module-definition file gives the second name.
extern "C" QUORVIN_API int32_t QUORVIN_CALL ZRSetSyncWork(uint32_t, uint32_t)
    __attribute__((alias("ZRNetCheckConnect")));
#endif
