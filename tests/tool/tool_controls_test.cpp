// The tool against the table of the control exports and the input rules: every control of the table is a
// subcommand, the instrument's meanings come from the device library the tool loaded, a session that
// changes a real instrument needs --yes, and numbers are parsed strictly.
#include <cstring>
#include <filesystem>
#include <string>

#include "quorvin_controls.h"
#include "tool_fixture.h"

namespace {

using ControlsTest = ToolTest;

// A control the table holds and the tool lacks fails here: every row is a subcommand of its family, with its
// export named in its help and its arguments taking what their fields hold.
TEST_F(ControlsTest, EveryControlOfTheTableIsASubcommand) {
  for (const quorvin::controls::Control& control : quorvin::controls::kControls) {
    const std::string command = std::string(control.tool_family) + " " + std::string(control.tool_name);
    SCOPED_TRACE(command);
    const RunResult help = Run("--sim " + command + " --help");
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_NE(help.out.find(control.name), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("Needs --yes") != std::string::npos, control.confirm) << help.out;
    if (control.wrapped) continue;
    for (int i = 0; i < control.arity; ++i) {
      const quorvin::controls::Argument& argument = control.arguments[static_cast<std::size_t>(i)];
      EXPECT_NE(help.out.find(std::string(argument.name) + " (0 to " + std::to_string(argument.most) + ")"),
                std::string::npos)
          << help.out;
    }
  }
}

TEST_F(ControlsTest, NumbersOfTheCommandLineAreParsedStrictly) {
  struct Case {
    const char* arguments;
    const char* failure;
  };
  for (const Case& c : {
           Case{"--sim --sim-seed -1 list",
                "seed must be a whole number from 0 to 18446744073709551615, not -1"},
           Case{"--sim --sim-seed 99999999999999999999 list", "not 99999999999999999999"},
           Case{"--sim --sim-seed 1.5 list",
                "seed must be a whole number from 0 to 18446744073709551615, not 1.5"},
           Case{"--sim --device 16 list", "slot must be a whole number from 0 to 15, not 16"},
           Case{"--sim --device -0 list", ""},
           Case{"--sim dmm --count 2.5", "count must be a whole number from 0 to 100000000, not 2.5"},
           Case{"--sim dmm --count -1", "count must be a whole number from 0 to 100000000, not -1"},
           Case{"--sim gen freq 1e9",
                "the frequency must be a number of hertz above 0 and at most 200000000"},
           Case{"--sim gen freq 1000x",
                "the frequency must be a number of hertz above 0 and at most 200000000"},
       }) {
    SCOPED_TRACE(c.arguments);
    const RunResult result = Run(c.arguments);
    if (*c.failure == '\0') {
      EXPECT_EQ(result.code, 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.code, 2);
    ExpectOneLine(result, c.failure);
  }
  // An empty text is no number.
  const RunResult empty = Run(std::vector<std::string>{"--sim", "--sim-seed", "", "list"});
  EXPECT_EQ(empty.code, 2);
  ExpectOneLine(empty, "seed must be a whole number from 0 to 18446744073709551615, not ''");
}

// One grammar of numbers, the panel's (JSON's): no 0x, no leading zero, no '+', no blank, no hexadecimal
// float, no inf or nan; a whole number is any number whose value is whole (5e0 and 5.0 are 5).
TEST_F(ControlsTest, NumbersHaveTheOneGrammarOfEveryFrontEnd) {
  for (const char* text :
       {"0x10", "05", "+5", " 1", "1 ", "0x1p3", "inf", "nan", "1_000", "5.", ".5", "1e"}) {
    SCOPED_TRACE(text);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--sim", "--sim-seed", text, "list"},
          std::vector<std::string>{"--sim", "--device", text, "list"},
          std::vector<std::string>{"--sim", "scope", "volt-div", "1", text},
          std::vector<std::string>{"--sim", "dmm", "--count", text}}) {
      const RunResult result = Run(words);
      EXPECT_EQ(result.code, 2) << words[1];
      std::string shown;  // the text quoted, as a pattern
      for (const char c : std::string(text))
        shown += std::string(std::strchr(".+^$()[]{}|*?\\", c) ? "\\" : "") + c;
      ExpectOneLine(result, "must be a whole number from 0 to [0-9]+, not '" + shown + "'");
    }
    const RunResult frequency = Run(std::vector<std::string>{"--sim", "gen", "freq", text});
    EXPECT_EQ(frequency.code, 2);
    ExpectOneLine(frequency, "the frequency must be a number of hertz above 0 and at most 200000000");
  }
  EXPECT_EQ(Ok("--sim scope volt-div 1 5e0"), "DSOSetVOLTDIV(sel=1, val=5): acknowledged\n");
  EXPECT_EQ(Ok("--sim scope volt-div 1.0 50e-1"), "DSOSetVOLTDIV(sel=1, val=5): acknowledged\n");
  ExpectOneLine(Run("--sim scope time-base 0 12.4"),
                "DSOSetTimeBase val must be a whole number from 0 to 255, not 12.4");
  EXPECT_EQ(Run("--sim --device -0 --sim-seed 1e3 list").code, 0);
  EXPECT_NE(Ok("--sim gen freq 8").find("8 Hz: "), std::string::npos);
}

// Leading zeros are no part of a sample: 0000001 is 1, as 000001 is.
TEST_F(ControlsTest, SamplesWithLeadingZerosAreTheirNumber) {
  std::ofstream(Path("zeros.csv")) << "000001, 0000001, 00000000065535\n";
  EXPECT_EQ(Session("gen load " + Path("zeros.csv")).code, 0);
  std::ofstream(Path("empty.csv")) << "# nothing\n";
  const RunResult empty = Session("gen load " + Path("empty.csv"));
  EXPECT_EQ(empty.code, 1);
  ExpectOneLine(empty, "holds no samples: the generator takes 1 to 65535 samples, not 0");
}

#if !defined(_WIN32)
// The virtual instrument standing in for the installed device library: the tool runs as on a real
// instrument (no --sim), and it still shows what the device library it loaded publishes.
class RealInstrumentTest : public ToolTest {
 protected:
  RunResult RunReal(const std::string& arguments) const {
    const std::string sim = (std::filesystem::path(ToolFile()).parent_path() / "sim").string();
    std::vector<std::string> words = {"LD_LIBRARY_PATH=" + sim, ToolFile()};
    for (const std::string& word : Words(arguments)) words.push_back(word);
    return RunProgram("/usr/bin/env", words, folder_);
  }
};

TEST_F(RealInstrumentTest, DemoChangesARealInstrumentOnlyWithYes) {
  const RunResult refused = RunReal("demo --screenshot " + Path("demo.bmp"));
  EXPECT_EQ(refused.code, 2);
  ExpectOneLine(refused,
                "demo would change the instrument's settings .*nothing was sent: add --yes .* or --sim");
  EXPECT_EQ(refused.out, "");
  EXPECT_FALSE(std::filesystem::exists(Path("demo.bmp")));

  const RunResult done = RunReal("--yes demo --screenshot " + Path("demo.bmp"));
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_TRUE(Has(done.out, "^quorvin demo: a short session with the instrument at slot 0$")) << done.out;
  EXPECT_TRUE(Has(done.out, "volts/div step 6 \\(1V\\)")) << "the labels the loaded device library publishes";
  EXPECT_EQ(Run("--sim demo --screenshot " + Path("sim.bmp")).code, 0);
}

TEST_F(RealInstrumentTest, TheStatusIsNamedByTheLoadedDeviceLibrary) {
  const RunResult status = RunReal("status");
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(Has(status.out, "^acquisition \\(0 run, 1 stop\\): 0$")) << status.out;
}
#endif

}  // namespace
