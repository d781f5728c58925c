// The man page quorvin(1), written from the command line's own tree (CLI11's apps and options, as main()
// builds them): every command with its arguments and options, and the sections that are prose (the
// description, exit status, environment, files, examples, see also) taken from the manual's page
// docs/tool.md, so that each fact is written once.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace tool::reference {

struct ManPageText {
  std::string manual;   // docs/tool.md: its first paragraph and the sections named in man_page.cpp
  std::string version;  // the project's
  std::string date;     // YYYY-MM-DD
};

// The page in roff (man(7) macros). Throws std::runtime_error naming a section that docs/tool.md lacks.
std::string ManPage(const CLI::App& app, const ManPageText& text);

// One line per command and per option of the tree, for the check that every one is documented:
//   command gen shape            (a command of its own)
//   control scope time-base      (a subcommand made for a control export of exports/controls.txt)
//   option gen shape --cycles    (an option; "option - --sim-seed" for one of the whole command line)
std::string Inventory(const CLI::App& app);

}  // namespace tool::reference
