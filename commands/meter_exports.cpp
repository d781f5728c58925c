// Exported multimeter and generator controls: thin wrappers over the command catalogue, bound to the imported
// device library.
#include "commands/catalogue.h"
#include "exports/imported_device.h"
#include "quorvin.h"

using quorvin::Control;
using quorvin::ImportedDevice;
using quorvin::SetControl;

extern "C" {

// The value travels to SetControl unchanged: nothing here checks its range or that the handle is
// open, and SetControl's result is returned as it comes. The exports in this block share that
// form, each asking Control for an entry under its own exported name.
QUORVIN_API int32_t QUORVIN_CALL DMMSetMeasureMode(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetMeasureMode"), value);
}

// When copying a wrapper for a new control, change both the function name and the string. A
// leftover string still names a valid control, so it compiles and would drive the wrong setting.
QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltACDC(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetVoltACDC"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltMode(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetVoltMode"), value);
}

// The range is one plain number; the voltage mode is not passed along or looked up here, so
// combining the two is left to the caller.
QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltRange(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetVoltRange"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltRel(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetVoltRel"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentACDC(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetCurrentACDC"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentMode(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetCurrentMode"), value);
}

// This is a control separate from DMMSetCurrentRange and DMMSetCurrentMode, and setting one does
// not call the others from here.
QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentAmA(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetCurrentAmA"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentRange(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetCurrentRange"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentRel(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetCurrentRel"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DMMSetOHMRel(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetOHMRel"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DMMSetOHMMode(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetOHMMode"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DMMSetOHMRange(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetOHMRange"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DMMSetCapRel(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMSetCapRel"), value);
}

// The generator controls take the same handle type and the same single-value path as the meter
// controls, so they need no device lookup of their own.
QUORVIN_API int32_t QUORVIN_CALL DDSSetSyncOut(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DDSSetSyncOut"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DDSSetPowerOn(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DDSSetPowerOn"), value);
}

// Despite its name this returns no new handle: it needs an existing one and sends a value like the
// setters above.
QUORVIN_API int32_t QUORVIN_CALL DMMOpenDMM(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DMMOpenDMM"), value);
}

}  // extern "C"
