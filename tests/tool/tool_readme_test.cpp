// The tool page's example session (docs/tool.md), run as it stands: every "$ quorvin ..." line of the session
// block, in a scratch folder, must print exactly the lines below it.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

class ToolReadmeTest : public ToolTest {};

TEST_F(ToolReadmeTest, TheExampleSessionReproducesExactly) {
  const std::string readme = ReadWholeFile(QUORVIN_TOOL_PAGE);
  // The block of the session over several runs (its other commands, the folder it works in, are the shell's).
  const std::size_t session = readme.find("\n$ quorvin --sim-state lab.state gen freq 1000\n");
  ASSERT_NE(session, std::string::npos) << "no session block in docs/tool.md";
  const std::size_t start = readme.rfind("```console\n", session);
  const std::size_t end = readme.find("```\n", start + 4);
  const std::size_t first = readme.find('\n', start) + 1;
  std::istringstream block(readme.substr(first, end - first));
  std::vector<std::string> commands;
  std::vector<std::string> expected;
  for (std::string line; std::getline(block, line);) {
    if (line.rfind("$ quorvin ", 0) == 0) {
      commands.push_back(line.substr(10));
      expected.emplace_back();
    } else if (!expected.empty()) {
      expected.back() += line + "\n";
    }
  }
  ASSERT_GE(commands.size(), 5u);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    // In the scratch folder, with stderr where a terminal shows it (the page's words are plain, no
    // quoting).
    std::vector<std::string> words = {"-c", "cd \"$0\" && exec \"$1\" " + commands[i] + " 2>&1",
                                      folder_.string(), ToolFile()};
    const RunResult run = RunProgram("/bin/sh", words, folder_);
    EXPECT_EQ(run.out, expected[i]);
  }
}

}  // namespace

#endif
