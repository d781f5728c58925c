// quorvin: a command-line client of the library, against the instrument or the virtual instrument.
//
// Exit codes: 0 done, 1 the instrument, the library, a file or the output failed, 2 the command line is
// wrong. Every failure is one line on stderr. A reader that goes away (`| head`) ends the run quietly.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/quorvin/cli/commands.h"
#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/layer/signals.h"
#include "tools/quorvin/layer/usb_report.h"

#if defined(_WIN32)
#include <windows.h>

#include "tools/quorvin/layer/text.h"
#endif

namespace {

void Report(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "quorvin: %s\n", message.c_str());
}

// Flushes the output at the end; a failure there fails the run.
int FinishOutput(int code) {
  try {
    tool::FlushOutput();  // first: std::cout's flush flushes stdout too, and would take the system's reason
    std::cout.flush();
  } catch (const tool::Failure& failure) {
    Report(failure.what());
    if (code == 0) code = failure.exit_code();
  }
  return code;
}

int Run(tool::Program& program) {
  std::unique_ptr<tool::Session> session;
  int code = 0;
  try {
    session = std::make_unique<tool::Session>(program.options);
    if (program.before_action) program.before_action(*session);
    if (program.needs_instrument) session->RequireInstrument();
    program.action(*session);
  } catch (const tool::Failure& failure) {
    Report(session ? tool::ExplainFailure(*session, failure) : failure.what());
    code = failure.exit_code();
  } catch (const tool::rules::Refused& refused) {  // an input an operation of the layer refuses
    Report(refused.what());
    code = 2;
  } catch (const std::exception& error) {
    Report(error.what());
    code = 1;
  }
  code = FinishOutput(code);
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

// The arguments as UTF-8: on Windows from the wide command line, so that names outside the ANSI code page
// arrive whole.
std::vector<std::string> Arguments(int argc, char** argv) {
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(tool::Narrow(wide[i]));
  LocalFree(wide);
  return arguments;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  tool::InstallSignalHandlers();  // on Windows also the console's UTF-8 output, undone at the end
  std::vector<std::string> arguments = Arguments(argc, argv);
  tool::Program program;
  CLI::App app{tool::kDescription, "quorvin"};
  tool::AddCommandLine(app, program);
  try {
    std::vector<std::string> reversed(arguments.rbegin(),
                                      arguments.rend() - 1);  // CLI11 takes them last first
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return FinishOutput(app.exit(error));  // --help, --version
    std::string message = error.what();
    const std::vector<std::string> left = app.remaining();
    if (!left.empty()) message = "unknown command or argument '" + left.front() + "'";
    Report(message + " (see quorvin --help)");
    return 2;
  } catch (const tool::Failure& failure) {
    Report(failure.what());
    return FinishOutput(failure.exit_code());
  }
  if (!program.needs_session) return FinishOutput(0);
  return Run(program);
}
