// The USB device library's own diagnostics (devices/usb/usb_report.h), when the device library in use has
// them: QuorvinUsbReport (text), QuorvinUsbReportJson (the same as fields) and QuorvinUsbLastFailure (why
// the last call on a slot failed). The fake, the virtual instrument and an older USB device library lack
// some or all of them; each is looked up at run time and the tool does without it.
#pragma once

#include <string>

#include "tools/quorvin/layer/output.h"

namespace tool {

class Session;
class Failure;

// The diagnostics text of the device library that the loaded library bound to (the settings in force, one
// line per matching USB device, with its slot, bus and port path, serial and why it cannot be opened), or a
// line saying that this device library gives none. Call it once the library is loaded.
std::string DeviceLibraryReport();

// The same as fields (an object) when the device library has its structured form, else its text (a string,
// as from an older USB device library), else the line that says there is none.
Json DeviceLibraryDiagnostics();

// For --usb-trace: fails (exit 1) when the device library in use does not write the trace it was asked
// for, with its reason ("... exists already (the trace goes only into a new file)"), as its diagnostics
// say. Call it once the library is loaded.
void RequireUsbTrace();

// The line the tool reports for `failure`: with the USB device library's account of why the last call on
// the session's slot failed in front ("slot 0: timed out after 5 ms (QUORVIN_USB_TIMEOUT_MS) waiting for
// bulk IN 0x82: 0 of 64 bytes came; so the call failed: ..."), or the failure's own text when the device
// library has nothing to say (or no such function).
std::string ExplainFailure(const Session& session, const Failure& failure);

}  // namespace tool
