// `quorvin doctor`: what stands between the user and a working instrument on this machine, in plain words,
// each finding with the command that fixes it (Linux: the USB device library, doctor.cpp; Windows: the
// libraries Windows loads and the instruments, doctor_windows.cpp).
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tool {

struct Program;

void AddDoctor(CLI::App& app, Program& program);

struct Finding {
  bool ok;
  std::string what;
  std::string fix;  // empty when ok
};

// Prints the findings, each problem with its fix; fails (exit 1) when any is a problem.
void ReportFindings(const std::vector<Finding>& findings);

#if defined(_WIN32)
// The Windows route's checks.
std::vector<Finding> WindowsFindings();
#endif

}  // namespace tool
