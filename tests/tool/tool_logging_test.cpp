// Meter logging: formats with timestamps and SI values, a schedule on the virtual clock, and a clean stop on
// SIGINT, SIGTERM or SIGHUP with the output whole and a summary on stderr.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_fixture.h"

#if !defined(_WIN32)
#include <csignal>
#include <thread>
#endif

namespace {

// Checks the meter log in two ways. Runs that end by themselves are captured whole and their rows
// matched against patterns; logs that would run on go to a child process, whose output file is
// polled until a reading is there, and which is then signalled and waited for. Both ways count
// lines through SplitLines, so a header row counts as a line and each test allows for it. The
// signal and real-time tests are built only where POSIX processes exist.
class ToolLoggingTest : public ToolTest {};

// The newline ending the text adds no empty row: "a\nb\n" gives two lines, as does "a\nb", and
// empty text gives none.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Has no capture group, so patterns that embed it keep their own group numbers.
const char* const kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";

// Milliseconds of the day from an ISO time.
long MillisecondsOfDay(const std::string& time) {
  // The offsets rely on the fixed width kTime demands: hours at 11, minutes at 14, seconds at 17,
  // milliseconds at 20. 03:04:05.678 gives 11045 s, so 11045678.
  return ((std::stol(time.substr(11, 2)) * 60 + std::stol(time.substr(14, 2))) * 60 +
          std::stol(time.substr(17, 2))) *
             1000 +
         std::stol(time.substr(20, 3));
}

TEST_F(ToolLoggingTest, FormatsCarryTimeAndSiValue) {
  Ok("meter measure-mode 1");  // current: 23.xx mA, SI value 0.023xx A
  const RunResult csv = Session("dmm --count 3 --interval 2.5 --format csv");
  ASSERT_EQ(csv.code, 0) << csv.err;
  const std::vector<std::string> rows = SplitLines(csv.out);
  // The header and three readings; a wrong count must stop the test here, as rows and times are
  // indexed below.
  ASSERT_EQ(rows.size(), 4u) << csv.out;
  EXPECT_EQ(rows[0], "time,elapsed_s,value,prefix,unit,si_value,si_unit,function,details");
  std::vector<long> times;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    std::smatch match;
    // Groups: 1 the timestamp, 2 the elapsed seconds, 3 the value in mA, 4 the value in A.
    ASSERT_TRUE(std::regex_match(rows[i], match,
                                 std::regex(std::string("(") + kTime +
                                            R"(),(\d+\.\d{3}),(2\d\.\d\d),m,A,(0\.02\d*),A,)"
                                            R"(current,DC auto)")));
    EXPECT_EQ(match[2].str(), i == 1 ? "0.000" : i == 2 ? "2.500" : "5.000") << "on the virtual clock";
    EXPECT_DOUBLE_EQ(std::stod(match[4].str()), std::stod(match[3].str()) / 1000);
    times.push_back(MillisecondsOfDay(match[1].str()));
  }
  // Adding a day before the remainder carries the difference over midnight: from 86399000 to 4000
  // is -86395000, which becomes 5000.
  EXPECT_EQ((times[2] - times[0] + 86400000) % 86400000, 5000) << "the timestamps follow the schedule";
  EXPECT_EQ(csv.err, "");

  const RunResult json = Session("dmm --count 2 --format json");
  for (const std::string& line : SplitLines(json.out))
    EXPECT_TRUE(std::regex_match(
        line, std::regex(std::string(R"(\{"text":"2\d\.\d\d mA",.*"si_value":0\.02\d*,"si_unit":"A",.*)") +
                         R"("time":")" + kTime + R"(","elapsed_s":\d+(\.\d+)?\})")))
        << line;
  const RunResult text = Session("dmm --count 1 --format text");
  EXPECT_TRUE(
      std::regex_match(text.out, std::regex(std::string(kTime) + R"(  0\.000 s  2\d\.\d\d mA  DC auto\n)")))
      << text.out;
  EXPECT_TRUE(Has(Session("dmm").out, R"(^2\d\.\d\d mA  DC auto$)")) << "without --format: as on the meter";
}

#if !defined(_WIN32)

// Runs the tool in the background with its output in files, until it is signalled.
class Background {
 public:
  // The strings in words must all be in place before argv takes pointers into them, since growing
  // the vector would move them.
  Background(const std::vector<std::string>& arguments, const std::string& out, const std::string& err)
      : out_(out) {
    std::vector<std::string> words = {ToolFile()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating matters because the cases share these file names: AwaitLines would count lines
    // left by the case before.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Waits (without a deadline: the tool logs until it is stopped) until the output holds `lines` lines.
  void AwaitLines(std::size_t lines) const {
    while (SplitLines(ReadWholeFile(out_)).size() < lines)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Waiting for the exit means the output files are final on return. A child killed by the signal
  // gives 128 plus its number, so 130 for SIGINT (2) and 143 for SIGTERM (15). Call it once per
  // object, as nothing else ends or reaps the child.
  int Stop(int signal_number) {
    kill(pid_, signal_number);
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string out_;
  pid_t pid_ = 0;
};

TEST_F(ToolLoggingTest, SignalsEndTheLogCleanly) {
  struct Case {
    int signal_number;
    const char* name;
    std::vector<std::string> arguments;
    std::size_t header_lines;
    int exit_code;  // an endless log ends normally; a finite one cut short as the signal would
  };
  const Case cases[] = {
      {SIGINT,
       "SIGINT",
       {"--sim-state", Path("lab.state"), "dmm", "--count", "0", "--interval", "1", "--format", "csv"},
       1,
       0},
      {SIGTERM, "SIGTERM", {"--sim", "dmm", "--count", "0", "--interval", "0"}, 0, 0},
      // In real time, asleep between readings.
      {SIGTERM,
       "SIGTERM",
       {"--sim", "--sim-realtime", "dmm", "--count", "0", "--interval", "600", "--format", "json"},
       0,
       0},
      {SIGINT,
       "SIGINT",
       {"--sim-state", Path("cut.state"), "--sim-realtime", "dmm", "--count", "5", "--interval", "600"},
       0,
       130},
      {SIGTERM,
       "SIGTERM",
       {"--sim", "--sim-realtime", "dmm", "--count", "5", "--interval", "600", "--format", "csv"},
       1,
       143},
      // The terminal closed: the log stops as for SIGTERM, and its state is saved.
      {SIGHUP,
       "SIGHUP",
       {"--sim-state", Path("hung.state"), "--sim-realtime", "dmm", "--count", "5", "--interval", "600"},
       0,
       129},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    Background log(c.arguments, Path("log.out"), Path("log.err"));
    log.AwaitLines(c.header_lines + 1);
    EXPECT_EQ(log.Stop(c.signal_number), c.exit_code);
    const std::string out = ReadWholeFile(Path("log.out"));
    const std::string err = ReadWholeFile(Path("log.err"));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "the last reading is whole";
    const std::size_t readings = SplitLines(out).size() - c.header_lines;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        err, match,
        std::regex(R"(quorvin: (\d+) readings? in \d+\.\d{3} s: min \d(\.\d+)? V, max \d(\.\d+)? V, )"
                   R"(mean \d(\.\d+)? V; stopped by )" +
                   std::string(c.name) + "\n")))
        << err;
    EXPECT_EQ(std::stoul(match[1].str()), readings);
  }
  EXPECT_NE(ReadWholeFile(Path("lab.state")).find("quorvin-virtual-instrument"), std::string::npos)
      << "the state is saved after a clean stop";
  EXPECT_NE(ReadWholeFile(Path("cut.state")).find("quorvin-virtual-instrument"), std::string::npos)
      << "and after a cut one";
  EXPECT_NE(ReadWholeFile(Path("hung.state")).find("quorvin-virtual-instrument"), std::string::npos)
      << "and after the terminal closed";
}

// In real time every reading is due at start + i x interval: none comes before its time.
TEST_F(ToolLoggingTest, RealTimeReadingsKeepTheirSchedule) {
  const RunResult result = Run("--sim --sim-realtime dmm --count 4 --interval 0.05 --format csv");
  ASSERT_EQ(result.code, 0) << result.err;
  const std::vector<std::string> rows = SplitLines(result.out);
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // The elapsed time is the second column; stod stops at the comma after it.
    const double elapsed = std::stod(rows[i].substr(rows[i].find(',') + 1));
    // Elapsed is printed to the millisecond, so rounding may take off up to 0.0005 s. Row 3 is due
    // at 0.1 s; a late reading passes, as a busy machine may delay it.
    EXPECT_GE(elapsed + 0.0005, 0.05 * static_cast<double>(i - 1)) << rows[i];
  }
}

#endif

}  // namespace
