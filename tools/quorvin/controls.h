// The control functions of the library: one subcommand each, from one table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/quorvin/session.h"

namespace CLI {
class App;
}

namespace tool {

struct Program;

struct Control {
  const char* family;  // scope, meter, gen, instrument; nullptr for those the tool wraps (gen power)
  const char* name;
  const char* export_name;
  int arity;
  const char* arguments[4];  // named as in the header
  const char* help;
  int32_t (*call)(const Session& session, uint32_t handle, const uint32_t* values);
  int32_t acknowledged = 0;  // the result that means "acknowledged"
};

std::span<const Control> Controls();

// "DSOSetVOLTDIV(sel=1, val=5)".
std::string Call(const Control& control, const std::vector<uint32_t>& values);
// Sends the control named `export_name` with `values`; fails when it is not acknowledged.
void Send(const Session& session, const char* export_name, std::vector<uint32_t> values);

// One subcommand under `family` for every control of that family.
void AddControls(Program& program, CLI::App* family, const char* name);

}  // namespace tool
