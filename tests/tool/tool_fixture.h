// The test fixture of the tool's end-to-end tests: a scratch folder per test, runs of the tool, and checks of
// what it printed.
#pragma once

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"
#include "tool_runner.h"

inline std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

inline std::string Lines(const std::string& text) {
  return text.empty() ? "(nothing)" : text;
}

// Whether the lines `pattern` stands for (^ and $ at line ends) are in `text`.
inline bool Has(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern, std::regex::ECMAScript | std::regex::multiline));
}

class ToolTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  RunResult Run(const std::vector<std::string>& arguments) const {
    return RunProgram(ToolFile(), arguments, folder_);
  }
  // With standard output going to `out_file` instead of the captured stream.
  RunResult RunTo(const std::vector<std::string>& arguments, const std::string& out_file) const {
    return RunProgram(ToolFile(), arguments, folder_, out_file);
  }
  RunResult Run(const std::string& arguments) const { return Run(Words(arguments)); }

  // One run of a session whose instrument state lives in the test's folder.
  RunResult Session(const std::string& arguments) const {
    std::vector<std::string> words = {"--sim-state", Path("instrument.state")};
    for (const std::string& word : Words(arguments)) words.push_back(word);
    return Run(words);
  }
  // The same, and it must succeed.
  std::string Ok(const std::string& arguments) const {
    const RunResult result = Session(arguments);
    EXPECT_EQ(result.code, 0) << arguments << ": " << result.err;
    return result.out;
  }

  ScratchFolder scratch_{"tool_test"};  // the test's own folder, removed at its end
  std::filesystem::path folder_ = scratch_.path();
};

// A failure is one line on stderr that names what failed.
inline void ExpectOneLine(const RunResult& result, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(result.err, std::regex("quorvin: [^\n]*" + pattern + "[^\n]*\n")))
      << result.err;
}

#if !defined(_WIN32)
// What lstat says of `path`: the link itself, not what it points at.
inline struct stat Status(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status;
}
#endif
