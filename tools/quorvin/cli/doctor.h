// `quorvin doctor`: what stands between the user and a working instrument on this machine, in plain words,
// each finding with the command that fixes it (Linux: the USB device library, doctor.cpp; Windows: the
// libraries Windows loads and the instruments, doctor_windows.cpp).
#pragma once

namespace CLI {
class App;
}

namespace tool {

struct Program;

void AddDoctor(CLI::App& app, Program& program);

#if defined(_WIN32)
// The Windows route's checks, printed; fails (exit 1) when any found a problem.
void RunWindowsDoctor();
#endif

}  // namespace tool
