// What the tool takes in: sample files that are huge, endless or not text, numbers that are not numbers, and
// commands that cannot be undone.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

// Runs the command-line tool and compares its exit code, standard output and standard error with
// exact text or patterns. Input files go into the fixture's scratch folder through Write and reach
// the tool as paths. GoogleTest builds a new fixture object for each test, so tests share no files
// or instrument state and may run in any order. Within one test order can matter: runs made
// through Session or Ok share a state file, so a later run sees what an earlier one left.
class ToolInputTest : public ToolTest {
 protected:
  void Write(const std::string& name, const std::string& content) const {
    // Binary mode keeps "\r\n" and "\n" as given on Windows too, so line endings are what the case
    // says. Streaming a std::string writes its full length, NUL bytes included. The temporary
    // stream closes at the end of the statement, so the content is on disk before the tool is run.
    std::ofstream(Path(name), std::ios::binary) << content;
  }
};

TEST_F(ToolInputTest, SampleFilesStopAtTheFirstFault) {
  std::string limit;
  for (int i = 0; i < 65536; ++i) limit += "7\n";
  struct Case {
    const char* name;
    std::string content;
    int code;
    const char* message;  // stdout for success, part of the stderr line for failure
  };
  const Case cases[] = {
      {"bom.csv", "\xEF\xBB\xBFsample\r\n100\r\n200\r\n", 0, "downloaded 2 samples from .*bom\\.csv\n"},
      {"one.csv", "5\n", 0, "downloaded 1 sample from .*one\\.csv\n"},
      {"zeros.bin", std::string(1 << 20, '\0'), 1, "zeros\\.bin line 1: a NUL byte"},
      {"nulbyte.csv", "1\n2" + std::string(1, '\0') + "junk\n", 1, "nulbyte\\.csv line 2: a NUL byte"},
      {"limit.csv", limit + "and text that is never read\n", 1,
       "limit\\.csv line 65536: the generator takes 1 to 65535 samples, not 65536"},
      {"after.csv", "1 2 3\n4 5\nend\n", 1,
       "after\\.csv line 3: sample 5 must be a whole number from 0 to 65535, not 'end'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.name, c.content);
    const RunResult result = Run({"--sim", "gen", "load", Path(c.name)});
    EXPECT_EQ(result.code, c.code) << result.err;
    if (c.code == 0) {
      EXPECT_TRUE(std::regex_match(result.out, std::regex(c.message))) << result.out;
    } else {
      ExpectOneLine(result, c.message);
    }
  }
#if !defined(_WIN32)
  // A device that never ends is read no further than its first byte.
  const RunResult zero = Run({"--sim", "gen", "load", "/dev/zero"});
  EXPECT_EQ(zero.code, 1);
  ExpectOneLine(zero, "/dev/zero line 1: a NUL byte");
#endif
}

TEST_F(ToolInputTest, NumbersThatAreNoNumbersAreRefused) {
  struct Case {
    const char* arguments;
    const char* failure;
  };
  for (const Case& c :
       {Case{"--sim dmm --interval nan", "interval must be a number of seconds from 0 to 86400, not 'nan'"},
        Case{"--sim dmm --interval inf", "interval must be .*, not 'inf'"},
        Case{"--sim dmm --interval -1", "interval must be .*, not -1"},
        Case{"--sim dmm --interval 86400.5", "interval must be .*, not 86400.5"},
        Case{"--sim dmm --interval 1s", "interval must be .*, not '1s'"},
        Case{"--sim dmm --interval 0x1p3", "interval must be .*, not '0x1p3'"},
        Case{"--sim-state s --lock-timeout +3 list",
             "--lock-timeout must be a number of seconds from 0 to 86400"},
        Case{"--sim --sim-slots 0,16 list", "--sim-slots: slot must be a whole number from 0 to 15, not 16"},
        Case{"--sim --sim-slots 0,0x3 list",
             "--sim-slots: slot must be a whole number from 0 to 15, not '0x3'"},
        Case{"--sim gen shape sine --freq 0", "--freq: the frequency must be a number of hertz above 0"},
        Case{"--sim gen shape sine --freq nan", "--freq: the frequency must be a number of hertz above 0"},
        Case{"--sim gen freq nan", "the frequency must be a number of hertz above 0"},
        Case{"--sim gen freq 3e8", "the frequency must be a number of hertz above 0 and at most 200000000"},
        Case{"--sim-seed 3 list", "--sim-seed needs --sim"},
        Case{"--sim-realtime dmm", "--sim-realtime needs --sim"}}) {
    SCOPED_TRACE(c.arguments);
    const RunResult result = Run(c.arguments);
    EXPECT_EQ(result.code, 2);
    ExpectOneLine(result, c.failure);
  }
}

// gen freq says what the generator plays, and warns as the panel does: where that is more than 0.1% from what
// was asked, and where the cycles pass half the sample rate.
TEST_F(ToolInputTest, GenFreqPrintsTheFrequencyProduced) {
  // The figures fit 100,000,000 x cycles / (divider x points): 48828 x 2048 = 99,999,744, which
  // gives 1 Hz when rounded. That is twice the 0.5 Hz asked, hence +100.00 %. The warning goes to
  // standard error and leaves the exit code at 0.
  const RunResult half = Run("--sim gen freq 0.5");
  EXPECT_EQ(half.code, 0);
  EXPECT_EQ(half.out, "0.5 Hz: divider 48828, 2048 points, 1 cycle, plays 1 Hz\n");
  EXPECT_EQ(
      half.err,
      "quorvin: warning: 0.5 Hz asked plays 1 Hz (+100.00 %): the generator cannot produce the frequency "
      "asked\n");

  // 48 x 2083 = 99,984, and 100,000,000 / 99,984 = 1000.16.
  const RunResult close_to = Run("--sim gen freq 1000");
  EXPECT_EQ(close_to.out, "1000 Hz: divider 48, 2083 points, 1 cycle, plays 1000.16 Hz\n");
  EXPECT_EQ(close_to.err, "") << "0.016% off: no warning";

  const RunResult off = Run("--sim gen freq 47000 --json");
  // The pattern stops at the decimal point, so the digits after 47014 are free to vary.
  EXPECT_TRUE(Has(
      off.out, R"(^\{"frequency":47000,"divider":1,"points":2127,"cycles":1,"produced_frequency":47014\.)"))
      << off.out;
  EXPECT_TRUE(Has(off.out, R"("warnings":\[\]\}$)")) << "0.03% off: no warning\n" << off.out;

  // Half of 4096 points is 2048, and 3072 cycles is beyond it.
  const RunResult fast = Run("--sim gen freq 1.5e8");
  EXPECT_EQ(
      fast.err,
      "quorvin: warning: 3072 cycles in 4096 points is above half the sample rate: the output is not the "
      "shape downloaded\n");
}

// Commands that cannot be undone say what they would do and send nothing without --yes.
TEST_F(ToolInputTest, IrreversibleCommandsNeedYes) {
  Ok("instrument change-function 2");
  struct Case {
    const char* command;
    const char* effect;
  };
  for (const Case& c :
       {Case{"instrument shutdown 1", "ZRShutDown\\(sel=1\\) would send the instrument the shut-down"},
        Case{"scope factory-setup", "DSOFactorySetup\\(\\) would set every oscilloscope setting"},
        Case{"instrument write-tdc 1 2", "ZRWriteTDC\\(high=1, low=2\\) would overwrite"},
        Case{"instrument write-wave-cal 1 2 3 4", "ZRWriteWaveCalData.* would overwrite"}}) {
    SCOPED_TRACE(c.command);
    // Session rather than Ok, because Ok expects exit code 0 and these runs must be refused.
    const RunResult refused = Session(c.command);
    EXPECT_EQ(refused.code, 2);
    ExpectOneLine(refused, std::string(c.effect) + ".*nothing was sent: add --yes to do it");
    EXPECT_EQ(refused.out, "");
  }
  // The refused write-tdc 1 2 would have left high 1, low 2 in the shared state file; zeros show
  // that it did not get through. This has to come before the accepted write below.
  EXPECT_EQ(Ok("instrument read-tdc"), "high 0, low 0 (word 0x00000000)\n") << "nothing was written";
  // Together with the next check this covers --yes both before the command and after its
  // arguments.
  EXPECT_EQ(Ok("--yes instrument write-tdc 1 2"), "ZRWriteTDC(high=1, low=2): acknowledged\n");
  EXPECT_EQ(Ok("instrument write-wave-cal 1 2 3 4 --yes"),
            "ZRWriteWaveCalData(element0=1, element1=2, element2=3, "
            "element3=4): acknowledged\n");
}

// Each subcommand's help has its own arguments and meaning, not the family's whole table; the virtual
// instrument's meanings appear only with --sim.
TEST_F(ToolInputTest, HelpIsTheSubcommandsOwn) {
  const RunResult volt_div = Run("--sim scope volt-div --help");
  EXPECT_NE(volt_div.out.find("DSOSetVOLTDIV (code 17)"), std::string::npos) << volt_div.out;
  EXPECT_NE(volt_div.out.find("volts/div step: 0 10mV, 1 20mV"), std::string::npos);
  // Finding nothing is the pass here: npos means the other control's text is absent.
  EXPECT_EQ(volt_div.out.find("DSOSetCoupling"), std::string::npos) << "another control's meaning";

  const RunResult real = Run("scope volt-div --help");
  EXPECT_EQ(real.out.find("10mV"), std::string::npos) << "the virtual instrument's table without --sim";
  EXPECT_NE(real.out.find("The library gives these numbers no meaning"), std::string::npos) << real.out;
  EXPECT_EQ(Run("scope --help").out.find("10mV"), std::string::npos);

  const RunResult shutdown = Run("instrument shutdown --help");
  EXPECT_NE(shutdown.out.find("Needs --yes"), std::string::npos) << shutdown.out;
  const RunResult dmm = Run("dmm --help");
  EXPECT_NE(dmm.out.find("--format"), std::string::npos);
  EXPECT_EQ(dmm.out.find("quorvin tables"), std::string::npos) << "the top-level footer";
}

TEST_F(ToolInputTest, VersionNamesTheLibrariesLoaded) {
  const RunResult plain = Run("--version");
  EXPECT_EQ(plain.code, 0);
  EXPECT_TRUE(Has(plain.out, R"(^quorvin 1\.0\.0\.2$)")) << plain.out;
  EXPECT_TRUE(
      Has(plain.out, R"(^library: .*(libquorvin\.so\.1\.0\.0\.2|QuorvinDLL\.dll), version 1\.0\.0\.2$)"))
      << plain.out;
  EXPECT_TRUE(Has(plain.out, R"(^device library: none )")) << plain.out;

  const RunResult sim = Run("--sim --version");
  // The unescaped dot after "sim" stands for the path separator, a slash or a backslash depending
  // on the platform.
  EXPECT_TRUE(Has(
      sim.out, R"(^device library: the virtual instrument, .*sim.(libquorvindev\.so\.1|QuorvinDev\.DLL)$)"))
      << sim.out;
}

}  // namespace

namespace {

// A screenshot's name may hold any character; a .png is a PNG (libpng on Linux, the Windows Imaging Component
// on Windows).
TEST_F(ToolInputTest, ScreenshotNamesOutsideTheAnsiCodePage) {
  const std::string name = "\xCE\xA9-\xE7\x94\xBB\xE9\x9D\xA2.bmp";  // Greek omega and two CJK characters
#if defined(_WIN32)
  const std::string target = folder_.string() + "\\" + name;  // UTF-8 as it stands, not through the ANSI page
  // u8path reads the same bytes as UTF-8, so the checks below look for the very name given to the
  // tool; the plain path constructor would decode them by the ANSI code page.
  const std::filesystem::path file = std::filesystem::u8path(target);
#else
  const std::string target = Path(name);
  const std::filesystem::path file = target;
#endif
  const RunResult shot = Run({"--sim", "screenshot", target});
  EXPECT_EQ(shot.code, 0) << shot.err;
  EXPECT_TRUE(std::filesystem::exists(file));
  // 320 x 240 pixels at 3 bytes each is 230,400, plus 54 bytes of BMP headers. A row is 960 bytes,
  // a multiple of 4, so it needs no padding.
  EXPECT_EQ(std::filesystem::file_size(file), 230454u);
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);

  const RunResult png = Run({"--sim", "screenshot", Path("screen.png")});
  EXPECT_EQ(png.code, 0) << png.err;
  EXPECT_TRUE(Has(png.out, R"(^saved the screen to .*screen\.png \(320 x 240, PNG, \d+ bytes\)$)"))
      << png.out;
  // These eight bytes are the signature that opens a PNG file, so a bitmap merely named .png would
  // fail here.
  EXPECT_EQ(ReadWholeFile(Path("screen.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
