// The command line's subcommands for the control exports: one under each family for every control of the
// table that has no command of its own.
#pragma once

namespace CLI {
class App;
}

namespace tool {

struct Program;

// One subcommand under `family` for every control of that family (the wrapped ones have their own).
void AddControls(Program& program, CLI::App* family, const char* name);

}  // namespace tool
