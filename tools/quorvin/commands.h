// The tool's subcommands. Each one, once parsed, leaves an action that runs against a Session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/quorvin/session.h"

namespace CLI {
class App;
}

namespace tool {

struct Program {
  SessionOptions options;
  std::function<void(const Session&)> action;
  bool needs_instrument = true;  // checked with ZRUSBCheckConnect before the action
  bool needs_session = true;     // false for what runs without the library (tables)
};

void AddCommands(CLI::App& app, Program& program);

// A control export of the tool's table, found by its name in the header (for the panel server).
struct ControlExport {
  const char* name;
  int arity;
  const char* const* arguments;  // named as in the header
  int32_t (*call)(const Session& session, uint32_t handle, const uint32_t* values);
  int32_t acknowledged;  // the result that means "acknowledged"
};
const ControlExport* FindControlExport(const std::string& name);

}  // namespace tool
