// quorvin_reference: the tool's reference documents, made at build time from its own tables (not installed).
//   quorvin_reference man MANUAL VERSION DATE OUT   the man page (roff) from the command line and
//   docs/tool.md quorvin_reference openapi OUT                  the HTTP API's OpenAPI document from the
//   server's routes quorvin_reference openapi-problems             every route without a description and
//   every description
//                                                  without a route, one a line; exit 1 when there is one
//   quorvin_reference inventory                    every command and option of the command line, one a line
// Each file is written under a temporary name and renamed, so that a reader never sees half of it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/quorvin/cli/commands.h"
#include "tools/quorvin/reference/man_page.h"
#include "tools/quorvin/serve/openapi.h"

namespace {

std::string ReadFile(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + name);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFile(const std::string& name, const std::string& text) {
  const std::string partial = name + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) throw std::runtime_error("cannot write " + partial);
  }
  if (std::rename(partial.c_str(), name.c_str()) != 0) throw std::runtime_error("cannot rename " + partial);
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: quorvin_reference man MANUAL VERSION DATE OUT | openapi OUT | openapi-problems | inventory\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return Usage();
  try {
    tool::Program program;
    CLI::App app{tool::kDescription, "quorvin"};
    tool::AddCommandLine(app, program);
    if (arguments[0] == "man" && arguments.size() == 5) {
      WriteFile(arguments[4],
                tool::reference::ManPage(app, {ReadFile(arguments[1]), arguments[2], arguments[3]}));
    } else if (arguments[0] == "openapi" && arguments.size() == 2) {
      WriteFile(arguments[1], tool::serve::OpenApiText());
    } else if (arguments[0] == "openapi-problems" && arguments.size() == 1) {
      const std::vector<std::string> problems = tool::serve::MakeOpenApi().problems;
      for (const std::string& problem : problems) std::cout << problem << "\n";
      return problems.empty() ? 0 : 1;
    } else if (arguments[0] == "inventory" && arguments.size() == 1) {
      std::cout << tool::reference::Inventory(app);
    } else {
      return Usage();
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvin_reference: %s\n", error.what());
    return 1;
  }
  return 0;
}
