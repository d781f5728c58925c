// The tool against the table of the control exports and the input rules: every control of the table is a
// subcommand, the instrument's meanings come from the device library the tool loaded, a session that
// changes a real instrument needs --yes, and numbers are parsed strictly.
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
  EXPECT_EQ(Run("--sim --sim-seed 0x10 dmm").code, 0);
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
