// The README's example session, run as it stands: every "$ quorvin ..." line of the session block, in a
// scratch folder, must print exactly the lines below it.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

class ToolReadmeTest : public ToolTest {};

TEST_F(ToolReadmeTest, TheExampleSessionReproducesExactly) {
  const std::string readme = ReadWholeFile(QUORVIN_README_FILE);
  const std::size_t start = readme.find("```\n$ quorvin --sim-state lab.state");
  ASSERT_NE(start, std::string::npos) << "no session block in the README";
  const std::size_t end = readme.find("```\n", start + 4);
  std::istringstream block(readme.substr(start + 4, end - start - 4));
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
    // In the scratch folder, with stderr where a terminal shows it (the README's words are plain, no
    // quoting).
    std::vector<std::string> words = {"-c", "cd \"$0\" && exec \"$1\" " + commands[i] + " 2>&1",
                                      folder_.string(), ToolFile()};
    const RunResult run = RunProgram("/bin/sh", words, folder_);
    EXPECT_EQ(run.out, expected[i]);
  }
}

}  // namespace

#endif
