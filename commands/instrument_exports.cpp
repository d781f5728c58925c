// Exported instrument-level commands: thin wrappers over the command catalogue, bound to the imported device
// library. ZRGetFunction, ZRSetETSUpdate and ZRGetETSUpdate are exported on Windows under their decorated
// names only.
#include "commands/catalogue.h"
#include "exports/imported_device.h"
#include "quorvin.h"

using quorvin::Control;
using quorvin::ImportedDevice;
using quorvin::SetControl;

extern "C" {

// The selector reaches ShutDown as the caller gave it, with no range check at this level.
QUORVIN_API int32_t QUORVIN_CALL ZRShutDown(uint32_t handle, int32_t sel) {
  return quorvin::ShutDown(ImportedDevice(), handle, sel);
}

QUORVIN_API int32_t QUORVIN_CALL ZRShowMenu(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("ZRShowMenu"), value);
}

// The high word comes before the low word here, while ZRReadTDC takes low before high. Both words
// share one type, so the compiler accepts them swapped; keep each order as callers already pass
// it.
QUORVIN_API int32_t QUORVIN_CALL ZRWriteTDC(uint32_t handle, uint32_t high, uint32_t low) {
  return quorvin::WriteTdc(ImportedDevice(), handle, high, low);
}

// Results come back through the two pointers, low first, the reverse of the argument order of
// ZRWriteTDC. The return value is ReadTdc's own.
QUORVIN_API int32_t QUORVIN_CALL ZRReadTDC(uint32_t handle, uint32_t* low, uint32_t* high) {
  return quorvin::ReadTdc(ImportedDevice(), handle, low, high);
}

QUORVIN_API int32_t QUORVIN_CALL ZRChangeFunction(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("ZRChangeFunction"), value);
}

// There is no output pointer, so whatever the caller learns arrives in the return value.
QUORVIN_API int32_t QUORVIN_CALL ZRGetFunction(uint32_t handle) {
  return quorvin::GetFunction(ImportedDevice(), handle);
}

// The record is input only, hence const; ZRReadWaveCalData takes the same type without const.
QUORVIN_API int32_t QUORVIN_CALL ZRWriteWaveCalData(uint32_t handle, const WaveCalData* record) {
  return quorvin::WriteWaveCalData(ImportedDevice(), handle, record);
}

QUORVIN_API int32_t QUORVIN_CALL ZRReadWaveCalData(uint32_t handle, WaveCalData* record) {
  return quorvin::ReadWaveCalData(ImportedDevice(), handle, record);
}

QUORVIN_API int32_t QUORVIN_CALL ZRSetETSUpdate(uint32_t handle, int32_t value) {
  return quorvin::SetEtsUpdate(ImportedDevice(), handle, value);
}

// The result goes through a byte pointer, although ZRSetETSUpdate takes its value as a 32-bit
// integer.
QUORVIN_API int32_t QUORVIN_CALL ZRGetETSUpdate(uint32_t handle, uint8_t* out) {
  return quorvin::GetEtsUpdate(ImportedDevice(), handle, out);
}

}  // extern "C"
