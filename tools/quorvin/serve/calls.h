// The routes behind the Python package's remote backend (quorvin.connect), beside the panel's:
//
//   GET  /api/version   {"quorvin": "1.0.0.2", "calls": 1, "virtual": bool, "virtual_hooks": bool}: the
//                       server's version, the version of the call interface, whether it runs on the virtual
//                       instrument and whether it offers POST /api/virtual
//   POST /api/call      {"name": EXPORT, ...}: one library call on ?slot=N, answered with the library's own
//                       result ({"name", "result", ...}) whether or not the call succeeded, so that a client
//                       decides about a failure exactly as it would with the library in its own process.
//                       The slot must be below QUORVIN_DEVICE_LIST_SIZE but need not be listed (a client
//                       asks ZRUSBCheckConnect why a call failed). Requests are checked by the same rules as
//                       the panel's:
//                         a control export     "args": [...], "confirm": true for those that cannot be undone
//                         DDSSetFrequency      "hz": 1000; answers "points" and "cycles" as the library left
//                                              them (both start at -32768: no plan)
//                         DDSDownload          "samples": [...] (1 to QUORVIN_DOWNLOAD_MAX_SAMPLES, 0-65535)
//                         ZRScreenShoot        answers "data", the file the library wrote in hexadecimal, or
//                                              null when it wrote none
//                         ZRUSBCheckConnect, ZRGetFunction       the result alone
//                         DMMGetInfo, ZRGetDeviceInfo, DSOGetStatus, DSOUploadSetting, ZRReadWaveCalData,
//                         ZRReadTDC, ZRGetETSUpdate              "fill": 0-255, the byte every output starts
//                                              as; answers "out": each output's bytes in hexadecimal
//                                              (records in the header's layout, little-endian)
//   POST /api/virtual   {"call": NAME, "args": [...]}: the virtual instrument's test hooks (VirtualReset,
//                       VirtualSetSlots, VirtualAdvanceClock, VirtualClock, VirtualSetting, VirtualWaveform,
//                       VirtualFaultCount, VirtualFaultText), answering {"value": ...}; 403 unless the server
//                       runs on the virtual instrument with --sim (and without --sim-state, whose file a
//                       reset would overwrite). VirtualReset also forgets what was set through the server.
#pragma once

#include "tools/quorvin/serve/api.h"

namespace tool::serve {

// The version of the call interface of POST /api/call; a client of another one refuses the server.
constexpr int kCallInterface = 1;

void VersionAnswer(Api& api, const Request& request, Response& response);
void PostCall(Api& api, const Request& request, Response& response);
void PostVirtual(Api& api, const Request& request, Response& response);

}  // namespace tool::serve
