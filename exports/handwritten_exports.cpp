// The exports that are not one row of the command catalogue: each hands its arguments to the core, bound to
// the imported device library, and gives the core's outcome in the convention of its manifest line. (The
// catalogue's rows are generated from the manifest into control_exports.cpp.) ZRGetFunction, ZRSetETSUpdate
// and ZRGetETSUpdate are exported on Windows under their decorated names only.
#include "commands/catalogue.h"
#include "data/device_info.h"
#include "data/dmm_reading.h"
#include "data/file_writer.h"
#include "data/generator.h"
#include "data/screen_capture.h"
#include "data/settings_upload.h"
#include "exports/abi_result.h"
#include "exports/imported_device.h"
#include "quorvin.h"
#include "transport/discovery.h"

using quorvin::ImportedDevice;

extern "C" {

// ---- Discovery: straight to the device library, without a device handle ----
QUORVIN_API int32_t QUORVIN_CALL ZRGetUSBDeviceList(uint8_t* list) {
  return QUORVIN_ABI_RESULT(ZRGetUSBDeviceList, quorvin::EnumerateSlots(ImportedDevice(), list));
}

QUORVIN_API int32_t QUORVIN_CALL ZRUSBCheckConnect(uint32_t index) {
  return QUORVIN_ABI_RESULT(ZRUSBCheckConnect, quorvin::IndexCheckConnect(ImportedDevice(), index));
}

QUORVIN_API int32_t QUORVIN_CALL ZRGetCOMDeviceList(uint32_t /*reserved*/) {
  return QUORVIN_ABI_RESULT(ZRGetCOMDeviceList);
}

QUORVIN_API int32_t QUORVIN_CALL ZRNetCheckConnect(uint32_t /*reserved1*/, uint32_t /*reserved2*/) {
  return QUORVIN_ABI_RESULT(ZRNetCheckConnect);
}

// ---- Oscilloscope ----
QUORVIN_API int32_t QUORVIN_CALL DSOGetStatus(uint32_t handle, uint8_t* buffer) {
  return QUORVIN_ABI_RESULT(DSOGetStatus, quorvin::GetStatus(ImportedDevice(), handle, buffer));
}

QUORVIN_API int32_t QUORVIN_CALL DSOResetChannel(uint32_t handle, int32_t channel) {
  return QUORVIN_ABI_RESULT(DSOResetChannel, quorvin::ResetChannel(ImportedDevice(), handle, channel));
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetMathSource(uint32_t handle, int32_t sel, int32_t val) {
  return QUORVIN_ABI_RESULT(DSOSetMathSource, quorvin::SetMathSource(ImportedDevice(), handle, sel, val));
}

// ---- Instrument level ----
QUORVIN_API int32_t QUORVIN_CALL ZRShutDown(uint32_t handle, int32_t sel) {
  return QUORVIN_ABI_RESULT(ZRShutDown, quorvin::ShutDown(ImportedDevice(), handle, sel));
}

QUORVIN_API int32_t QUORVIN_CALL ZRWriteTDC(uint32_t handle, uint32_t high, uint32_t low) {
  return QUORVIN_ABI_RESULT(ZRWriteTDC, quorvin::WriteTdc(ImportedDevice(), handle, high, low));
}

QUORVIN_API int32_t QUORVIN_CALL ZRReadTDC(uint32_t handle, uint32_t* low, uint32_t* high) {
  return QUORVIN_ABI_RESULT(ZRReadTDC, quorvin::ReadTdc(ImportedDevice(), handle, low, high));
}

QUORVIN_API int32_t QUORVIN_CALL ZRGetFunction(uint32_t handle) {
  return QUORVIN_ABI_RESULT(ZRGetFunction, quorvin::GetFunction(ImportedDevice(), handle));
}

QUORVIN_API int32_t QUORVIN_CALL ZRWriteWaveCalData(uint32_t handle, const WaveCalData* record) {
  return QUORVIN_ABI_RESULT(ZRWriteWaveCalData, quorvin::WriteWaveCalData(ImportedDevice(), handle, record));
}

QUORVIN_API int32_t QUORVIN_CALL ZRReadWaveCalData(uint32_t handle, WaveCalData* record) {
  return QUORVIN_ABI_RESULT(ZRReadWaveCalData, quorvin::ReadWaveCalData(ImportedDevice(), handle, record));
}

QUORVIN_API int32_t QUORVIN_CALL ZRSetETSUpdate(uint32_t handle, int32_t value) {
  return QUORVIN_ABI_RESULT(ZRSetETSUpdate, quorvin::SetEtsUpdate(ImportedDevice(), handle, value));
}

QUORVIN_API int32_t QUORVIN_CALL ZRGetETSUpdate(uint32_t handle, uint8_t* out) {
  return QUORVIN_ABI_RESULT(ZRGetETSUpdate, quorvin::GetEtsUpdate(ImportedDevice(), handle, out));
}

// ---- Readings ----
QUORVIN_API int32_t QUORVIN_CALL DMMGetInfo(uint32_t handle, DmmInfo* record) {
  return QUORVIN_ABI_RESULT(DMMGetInfo, quorvin::DmmGetInfo(ImportedDevice(), handle, record));
}

QUORVIN_API int32_t QUORVIN_CALL ZRGetDeviceInfo(uint32_t handle, DeviceInfo* record) {
  return QUORVIN_ABI_RESULT(ZRGetDeviceInfo, quorvin::GetDeviceInfo(ImportedDevice(), handle, record));
}

QUORVIN_API int32_t QUORVIN_CALL DSOUploadSetting(uint32_t handle, uint8_t* buffer) {
  return QUORVIN_ABI_RESULT(DSOUploadSetting, quorvin::UploadSetting(ImportedDevice(), handle, buffer));
}

QUORVIN_API int32_t QUORVIN_CALL ZRScreenShoot(uint32_t handle, const char* fileName) {
  return QUORVIN_ABI_RESULT(
      ZRScreenShoot, quorvin::ScreenShoot(ImportedDevice(), quorvin::SystemFileWriter(), handle, fileName));
}

// ---- Generator ----
QUORVIN_API int32_t QUORVIN_CALL DDSSetFrequency(uint32_t handle, double frequency, int16_t* points,
                                                 int16_t* cycles) {
  return QUORVIN_ABI_RESULT(DDSSetFrequency,
                            quorvin::SetFrequency(ImportedDevice(), handle, frequency, points, cycles));
}

QUORVIN_API int32_t QUORVIN_CALL DDSDownload(uint32_t handle, int32_t count, const uint16_t* samples) {
  return QUORVIN_ABI_RESULT(DDSDownload, quorvin::Download(ImportedDevice(), handle, count, samples));
}

}  // extern "C"

#if !defined(_WIN32)
// One entry under two names; on Windows the module-definition file gives the second name.
extern "C" QUORVIN_API int32_t QUORVIN_CALL ZRSetSyncWork(uint32_t, uint32_t)
    __attribute__((alias("ZRNetCheckConnect")));
#endif
