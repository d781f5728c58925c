// The control functions of the library, from the table of the control exports (exports/controls.txt,
// generated into quorvin_controls.h): how each is called and named. Every front end finds them here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quorvin_controls.h"
#include "tools/quorvin/layer/session.h"

namespace tool {

struct Control {
  const quorvin::controls::Control* entry;  // its row of the table
  const char* export_name;                  // entry->name, zero-terminated
  int arity;
  int32_t (*call)(const Session& session, uint32_t handle, const uint32_t* values);
  int32_t acknowledged;  // the result that means "acknowledged", from the manifest's result convention
};

// Every control of the table, in its order.
std::span<const Control> Controls();
// The control of that export, or nullptr.
const Control* FindControl(std::string_view export_name);

// "DSOSetVOLTDIV(sel=1, val=5)".
std::string Call(const Control& control, const std::vector<uint32_t>& values);
// Sends the control named `export_name` with `values`; fails when it is not acknowledged.
void Send(const Session& session, const char* export_name, std::vector<uint32_t> values);

}  // namespace tool
