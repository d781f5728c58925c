// Exported data services: multimeter reading, device information, settings upload.
#include "data/device_info.h"
#include "data/dmm_reading.h"
#include "data/settings_upload.h"
#include "exports/imported_device.h"
#include "quorvin.h"

using quorvin::ImportedDevice;

extern "C" {

// Each call puts the imported device ahead of the caller's handle and pointer and returns the
// inner result as an int32_t; a null pointer is passed on as it came.
QUORVIN_API int32_t QUORVIN_CALL DMMGetInfo(uint32_t handle, DmmInfo* record) {
  return quorvin::DmmGetInfo(ImportedDevice(), handle, record);
}

QUORVIN_API int32_t QUORVIN_CALL ZRGetDeviceInfo(uint32_t handle, DeviceInfo* record) {
  return quorvin::GetDeviceInfo(ImportedDevice(), handle, record);
}

// No length comes with the buffer, so the caller cannot signal a shorter one.
QUORVIN_API int32_t QUORVIN_CALL DSOUploadSetting(uint32_t handle, uint8_t* buffer) {
  return quorvin::UploadSetting(ImportedDevice(), handle, buffer);
}

}  // extern "C"
