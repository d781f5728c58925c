// The `serve` subcommand of the quorvin tool.
#pragma once

namespace CLI {
class App;
}

namespace tool {

struct Program;
void AddServe(CLI::App& app, Program& program);

}  // namespace tool
