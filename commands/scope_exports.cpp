// Exported oscilloscope controls: thin wrappers over the command catalogue, bound to the imported device
// library.
#include "commands/catalogue.h"
#include "exports/imported_device.h"
#include "quorvin.h"

using quorvin::Control;
using quorvin::ImportedDevice;
using quorvin::SetControl;

extern "C" {

// No buffer length is passed, so the caller has to provide room for all that GetStatus stores;
// nothing here can detect a buffer that is too short.
QUORVIN_API int32_t QUORVIN_CALL DSOGetStatus(uint32_t handle, uint8_t* buffer) {
  return quorvin::GetStatus(ImportedDevice(), handle, buffer);
}

// This is not a mirror image of DSOGetStatus: it sends one 32-bit value through SetControl,
// whereas the getter fills a byte buffer through a function of its own.
QUORVIN_API int32_t QUORVIN_CALL DSOSetStatus(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetStatus"), value);
}

// This uses the form of SetControl that takes no value. Adding an argument here would select a
// different form and also change the exported signature.
QUORVIN_API int32_t QUORVIN_CALL DSOAutoSetup(uint32_t handle) {
  return SetControl(ImportedDevice(), handle, Control("DSOAutoSetup"));
}

QUORVIN_API int32_t QUORVIN_CALL DSOFactorySetup(uint32_t handle) {
  return SetControl(ImportedDevice(), handle, Control("DSOFactorySetup"));
}

// This is the two-value form: sel first, then val. Both are int32_t, so a swapped pair compiles
// without complaint; the order here has to agree with the exported parameter order.
QUORVIN_API int32_t QUORVIN_CALL DSOSetCHEnable(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetCHEnable"), sel, val);
}

// Keep this apart from DSOSetVoltDIVChange, whose name is close but whose two value arguments
// arrive in the opposite order.
QUORVIN_API int32_t QUORVIN_CALL DSOSetVOLTDIV(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetVOLTDIV"), sel, val);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetCoupling(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetCoupling"), sel, val);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetProbe(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetProbe"), sel, val);
}

// The spelling of the name is part of the exported interface and is repeated in the control
// string, so correcting it in one place would break either callers or the match between the two.
QUORVIN_API int32_t QUORVIN_CALL DSOSetChannelLeverPos(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetChannelLeverPos"), sel, val);
}

// Resetting a channel goes to a dedicated function, so no control is named here and the channel
// number is passed on unchecked.
QUORVIN_API int32_t QUORVIN_CALL DSOResetChannel(uint32_t handle, int32_t channel) {
  return quorvin::ResetChannel(ImportedDevice(), handle, channel);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetInvert(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetInvert"), sel, val);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetBWLimit(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetBWLimit"), sel, val);
}

// The reversed order: the second argument is val (bits 0-7), the third sel (bits 16-23).
QUORVIN_API int32_t QUORVIN_CALL DSOSetVoltDIVChange(uint32_t handle, int32_t val, int32_t sel) {
  // The arguments are crossed so that SetControl still receives sel before val. A caller's
  // DSOSetVoltDIVChange(h, 5, 1) becomes sel 1 and val 5; passing them straight through would
  // exchange the two bit fields.
  return SetControl(ImportedDevice(), handle, Control("DSOSetVoltDIVChange"), sel, val);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetCoarseOrFine(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetCoarseOrFine"), sel, val);
}

// The operator is a single value with no selector, unlike DSOSetMathSource, which takes a pair.
QUORVIN_API int32_t QUORVIN_CALL DSOSetMathOperator(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetMathOperator"), value);
}

// This calls SetMathSource rather than SetControl with a named control, so edits to the common
// wrapper form do not carry over to it. Both arguments keep their order.
QUORVIN_API int32_t QUORVIN_CALL DSOSetMathSource(uint32_t handle, int32_t sel, int32_t val) {
  return quorvin::SetMathSource(ImportedDevice(), handle, sel, val);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetTimeBase(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetTimeBase"), sel, val);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetFormat(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetFormat"), value);
}

// Takes a selector as well as a value, so it uses the two-value form, as DSOSetTimeBase does.
QUORVIN_API int32_t QUORVIN_CALL DSOSetHTriggerPos(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetHTriggerPos"), sel, val);
}

// Mode, sweep and source each send one value, while the slope, pulse, level, high-frequency reject
// and alternate-type setters below also take a selector. Choose the SetControl form by the
// exported signature.
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerMode(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetTriggerMode"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerSweep(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetTriggerSweep"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerSource(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetTriggerSource"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerSlope(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetTriggerSlope"), sel, val);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetPulseTriggerCondition(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetPulseTriggerCondition"), sel, val);
}

// Time and condition of the pulse trigger are two independent calls; neither wrapper remembers the
// other's value or sends it again.
QUORVIN_API int32_t QUORVIN_CALL DSOSetPulseTriggerTime(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetPulseTriggerTime"), sel, val);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetVTriggerLeverPos(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetVTriggerLeverPos"), sel, val);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerHFReject(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetTriggerHFReject"), sel, val);
}

// The selector and value are forwarded without checking the current trigger mode, so any required
// order of trigger calls rests with the caller.
QUORVIN_API int32_t QUORVIN_CALL DSOSetALTTrigType(uint32_t handle, int32_t sel, int32_t val) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetALTTrigType"), sel, val);
}

// Exported on Windows under their decorated names only.

QUORVIN_API int32_t QUORVIN_CALL DSOSetFFTWindow(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetFFTWindow"), value);
}

// The FFT source, window and scale are sent as separate single values; no call here applies the
// three together.
QUORVIN_API int32_t QUORVIN_CALL DSOSetFFTSource(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetFFTSource"), value);
}

QUORVIN_API int32_t QUORVIN_CALL DSOSetFFTScale(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetFFTScale"), value);
}

// A value is still required, so this does not use the no-value form that DSOAutoSetup and
// DSOFactorySetup use.
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerLevel50(uint32_t handle, int32_t value) {
  return SetControl(ImportedDevice(), handle, Control("DSOSetTriggerLevel50"), value);
}

}  // extern "C"
