// The tool's subcommands. Each one, once parsed, leaves an action that runs against a Session.
#pragma once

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

}  // namespace tool
