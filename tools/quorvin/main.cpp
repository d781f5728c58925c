// quorvin: a command-line client of the library, against the instrument or the virtual instrument.
//
// Exit codes: 0 done, 1 the instrument, the library or a file failed, 2 the command line is wrong. Every
// failure is one line on stderr.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include "tools/quorvin/commands.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

void Report(const char* message) {
  std::fprintf(stderr, "quorvin: %s\n", message);
}

int Run(tool::Program& program) {
  std::unique_ptr<tool::Session> session;
  int code = 0;
  try {
    session = std::make_unique<tool::Session>(program.options);
    if (program.needs_instrument) session->RequireInstrument();
    program.action(*session);
  } catch (const tool::Failure& failure) {
    Report(failure.what());
    code = failure.exit_code();
  } catch (const std::exception& error) {
    Report(error.what());
    code = 1;
  }
  std::cout.flush();
  if (session) {
    try {
      session->Finish();
    } catch (const tool::Failure& failure) {
      Report(failure.what());
      if (code == 0) code = failure.exit_code();
    }
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  SetConsoleOutputCP(CP_UTF8);
#endif
  tool::Program program;
  CLI::App app{"quorvin: drive the Quorvin oscilloscope, multimeter and signal generator through its library",
               "quorvin"};
  tool::AddCommands(app, program);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help
    std::string message = error.what();
    const std::vector<std::string> left = app.remaining();
    if (!left.empty()) message = "unknown command or argument '" + left.front() + "'";
    Report((message + " (see quorvin --help)").c_str());
    return 2;
  } catch (const tool::Failure& failure) {
    Report(failure.what());
    return failure.exit_code();
  }
  if (!program.needs_session) return 0;
  return Run(program);
}
