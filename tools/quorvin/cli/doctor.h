// `quorvin doctor`: what stands between the user and a working instrument on this machine, in plain words,
// each finding with the command that fixes it (Linux, the USB device library).
#pragma once

namespace CLI {
class App;
}

namespace tool {

struct Program;

void AddDoctor(CLI::App& app, Program& program);

}  // namespace tool
