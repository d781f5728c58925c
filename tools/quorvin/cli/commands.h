// The tool's command line. Each subcommand, once parsed, leaves an action that runs against a Session.
//   commands.cpp         the global options, list, info, status, screenshot, tables, --version
//   family_commands.cpp  scope, meter, gen and instrument: the controls and the family's own commands
//   dmm.cpp              meter readings and logging
//   demo.cpp             the demo session
//   control_commands.cpp a subcommand for every control export of the table
//   serve_command.cpp    serve: the panel server and the SCPI server (tools/quorvin/serve/)
// Everything they do to the instrument is the instrument layer's (tools/quorvin/layer/).
#pragma once

#include <functional>
#include <string>

#include "tools/quorvin/layer/session.h"

namespace CLI {
class App;
}

namespace tool {

struct Program {
  SessionOptions options;
  std::function<void(const Session&)> action;
  bool needs_instrument = true;  // checked with ZRUSBCheckConnect before the action
  bool needs_session = true;     // false for what runs without the library (tables, --version)
  bool yes = false;              // --yes: commands that cannot be undone may run
  // Run once the session is loaded, before the instrument is checked and the action runs (--usb-trace
  // makes sure that the trace is being written).
  std::function<void(const Session&)> before_action;
};

// The whole command line, as main() parses it and the reference documents (the man page) describe it: the
// commands, the USB options and doctor, on an app made with kDescription.
extern const char* const kDescription;
void AddCommandLine(CLI::App& app, Program& program);

void AddCommands(CLI::App& app, Program& program);

// The parts of AddCommands.
void AddScope(CLI::App& app, Program& program);
void AddMeter(CLI::App& app, Program& program);
void AddGenerator(CLI::App& app, Program& program);
void AddInstrument(CLI::App& app, Program& program);
void AddDmm(CLI::App& app, Program& program);
void AddDemo(CLI::App& app, Program& program);
// --usb-trace FILE (Linux): sets QUORVIN_USB_TRACE for the USB device library the tool loads, and fails
// the run (exit 1) when the device library does not write the trace; --usb-detach sets QUORVIN_USB_DETACH.
void AddUsbOptions(CLI::App& app, Program& program);

// A family of subcommands ("scope"): one of them is required; with --sim its help ends with `table`, what the
// virtual instrument makes of the numbers, and without it says that the library gives them no meaning.
CLI::App* AddFamily(CLI::App& app, const Program& program, const char* name, const char* description,
                    std::function<std::string(const DeviceMeanings&)> table);

}  // namespace tool
