// The tool against a hostile file system: screenshot targets that are links, FIFOs, sockets and devices,
// folders that are read-only or full, an output that cannot be written, and a state file shared by many
// processes at once. Device nodes are made with mknod in the test's folder, read-only and full file systems
// are small tmpfs mounts inside a private mount namespace (unshare -m); nothing outside the test's folder is
// touched.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "tests/support/privileges.h"
#include "tool_fixture.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif

namespace {

namespace fs = std::filesystem;

// Polls `condition` every 2 ms until it holds, for at most a minute: a guard against a hang, not a measure,
// so generous, since the tool may run under valgrind and strace on a loaded machine.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(2000);
  }
  return true;
}

class ToolFilesTest : public ToolTest {
 protected:
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }

  // Nothing half-written is left in `folder`.
  void ExpectNoTemporaryFiles(const fs::path& folder) const {
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
  }

  // A character device node in the test's folder, or false where nodes cannot be made.
  bool MakeDevice(const std::string& name, unsigned major, unsigned minor) const {
    return mknod(Path(name).c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0;
  }

  // `script` run by sh inside a private mount namespace, with $1 the test's folder and $2 the tool.
  RunResult InMountNamespace(const std::string& script) const {
    return RunProgram(
        "/usr/bin/unshare",
        {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", folder_.string(), ToolFile()},
        folder_);
  }
};

bool IsBitmap(const std::string& file) {
  const std::string bytes = ReadWholeFile(file);
  return bytes.size() == 230454 && bytes.compare(0, 2, "BM") == 0;
}

// Whatever sits at the target, the tool either puts the whole image there or refuses, and leaves no
// temporary file.
TEST_F(ToolFilesTest, ScreenshotTargetsAreFollowedKeptOrRefused) {
  // A symbolic link is followed: the file it names gets the image, the link stays a link.
  Write("real.bmp", "old");
  fs::create_symlink("real.bmp", Path("link.bmp"));
  EXPECT_EQ(Run({"--sim", "screenshot", Path("link.bmp")}).code, 0);
  EXPECT_TRUE(fs::is_symlink(Path("link.bmp")));
  EXPECT_TRUE(IsBitmap(Path("real.bmp")));

  // A link to a name that does not exist yet creates that name.
  fs::create_symlink("later.bmp", Path("dangling.bmp"));
  EXPECT_EQ(Run({"--sim", "screenshot", Path("dangling.bmp")}).code, 0);
  EXPECT_TRUE(fs::is_symlink(Path("dangling.bmp")));
  EXPECT_TRUE(IsBitmap(Path("later.bmp")));

  // A file with two names: both see the new image.
  Write("first.bmp", "old");
  fs::create_hard_link(Path("first.bmp"), Path("second.bmp"));
  EXPECT_EQ(Run({"--sim", "screenshot", Path("second.bmp")}).code, 0);
  EXPECT_EQ(Status(Path("first.bmp")).st_ino, Status(Path("second.bmp")).st_ino) << "the link is not split";
  EXPECT_TRUE(IsBitmap(Path("first.bmp")));

  // An existing file keeps its mode and its owner.
  Write("private.bmp", "old");
  chmod(Path("private.bmp").c_str(), 0600);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(Path("private.bmp").c_str(), 1234, 5678), 0);
  }
  EXPECT_EQ(Run({"--sim", "screenshot", Path("private.bmp")}).code, 0);
  EXPECT_EQ(Status(Path("private.bmp")).st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(Status(Path("private.bmp")).st_uid, 1234u);
  }
  EXPECT_TRUE(IsBitmap(Path("private.bmp")));

  // A FIFO, a socket and a folder are refused and stay what they were.
  ASSERT_EQ(mkfifo(Path("fifo.bmp").c_str(), 0644), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Bound by a name relative to the folder: a socket's whole path may be longer than sun_path holds.
  std::strncpy(address.sun_path, "socket.bmp", sizeof address.sun_path - 1);
  const fs::path here = fs::current_path();
  fs::current_path(folder_);
  const int bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  fs::current_path(here);
  ASSERT_EQ(bound, 0);
  fs::create_directory(Path("folder.bmp"));
  struct Refused {
    const char* name;
    const char* reason;
  };
  for (const Refused& refused : {Refused{"fifo.bmp", "it is a FIFO"}, Refused{"socket.bmp", "it is a socket"},
                                 Refused{"folder.bmp", "it is a folder"}}) {
    SCOPED_TRACE(refused.name);
    const mode_t before = Status(Path(refused.name)).st_mode;
    const RunResult result = Run({"--sim", "screenshot", Path(refused.name)});
    EXPECT_EQ(result.code, 1);
    ExpectOneLine(result, std::string("cannot write .*") + refused.name + ": " + refused.reason);
    EXPECT_EQ(Status(Path(refused.name)).st_mode, before);
  }
  close(listener);
  ExpectNoTemporaryFiles(folder_);
}

// An interrupt in the middle of a screenshot ends the tool as the signal would, but the temporary file goes
// with it and the target keeps what it held. The library's write of the image is held (held_screen_write.c)
// until the signal comes.
TEST_F(ToolFilesTest, AnInterruptedScreenshotLeavesNothingBehind) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    Write("keep.bmp", "old");
    // The capture's temporary file goes to TMPDIR: the test's folder, where it is watched for.
    std::vector<std::string> words = {"/usr/bin/env",
                                      "TMPDIR=" + folder_.string(),
                                      "LD_PRELOAD=" HELD_SCREEN_WRITE,
                                      "ASAN_OPTIONS=verify_asan_link_order=0",
                                      ToolFile(),
                                      "--sim",
                                      "screenshot",
                                      Path("keep.bmp")};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Waits (without a deadline: the write is held until the signal) for the temporary file.
    auto temporary_exists = [&] {
      for (const auto& entry : fs::directory_iterator(folder_))
        if (entry.path().filename().string().find(".partial") != std::string::npos) return true;
      return false;
    };
    while (!temporary_exists()) usleep(2000);
    usleep(20000);  // most likely inside the held write by now; before it, the outcome must be the same
    kill(pid, signal_number);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(ReadWholeFile(Path("keep.bmp")), "old");
    ExpectNoTemporaryFiles(folder_);
  }
}

// A character device is written straight through: the null device takes the image and stays a device; the
// full device fails with the system's reason.
TEST_F(ToolFilesTest, ScreenshotToACharacterDeviceIsWrittenThrough) {
  if (!MakeDevice("null", 1, 3) || !MakeDevice("full", 1, 7)) GTEST_SKIP() << "no device nodes here";
  const RunResult null = Run({"--sim", "screenshot", Path("null")});
  EXPECT_EQ(null.code, 0) << null.err;
  EXPECT_TRUE(S_ISCHR(Status(Path("null")).st_mode));

  const RunResult full = Run({"--sim", "screenshot", Path("full")});
  EXPECT_EQ(full.code, 1);
  ExpectOneLine(full, "cannot write .*full: No space left on device");
  EXPECT_TRUE(S_ISCHR(Status(Path("full")).st_mode));
  ExpectNoTemporaryFiles(folder_);
}

// A folder that cannot take the file is reported with the system's reason, not blamed on the instrument, and
// nothing is left in it.
TEST_F(ToolFilesTest, FileSideFailuresNameTheSystemsReason) {
  QUORVIN_NEEDS_PRIVATE_MOUNTS("for a tmpfs of its own");
  struct Case {
    const char* mount;  // the options of a tmpfs over the folder "box"
    const char* reason;
  };
  for (const Case& c : {Case{"ro", "Read-only file system"}, Case{"size=64k", "No space left on device"}}) {
    SCOPED_TRACE(c.mount);
    fs::create_directories(Path("box"));
    const RunResult result =
        InMountNamespace(std::string("mount -t tmpfs -o ") + c.mount +
                         " tmpfs \"$1/box\" && \"$2\" --sim screenshot \"$1/box/shot.bmp\"; "
                         "code=$?; ls -A \"$1/box\" >&2; exit $code");
    EXPECT_EQ(result.code, 1);
    ExpectOneLine(result, std::string("cannot write .*shot\\.bmp: ") + c.reason);
    EXPECT_EQ(result.err.find("ZRScreenShoot"), std::string::npos);
  }
  // The screen's own temporary file on a full disk (TMPDIR): the file system is named, for the user's file.
  const RunResult temporary = InMountNamespace(
      "mount -t tmpfs -o size=64k tmpfs \"$1/box\" && TMPDIR=\"$1/box\" \"$2\" --sim screenshot "
      "\"$1/shot.bmp\"");
  EXPECT_EQ(temporary.code, 1);
  ExpectOneLine(
      temporary,
      "cannot write .*/shot\\.bmp: No space left on device \\(the screen's temporary file in .*box\\)");
  EXPECT_FALSE(fs::exists(Path("shot.bmp")));
  // A file with two names on a full disk is left as it was: it is rewritten in place only when it fits.
  const RunResult linked = InMountNamespace(
      "mount -t tmpfs -o size=64k tmpfs \"$1/box\" && echo old > \"$1/box/a\" && ln \"$1/box/a\" "
      "\"$1/box/b\" && "
      "\"$2\" --sim screenshot \"$1/box/b\"; code=$?; cat \"$1/box/a\" >&2; exit $code");
  EXPECT_EQ(linked.code, 1);
  EXPECT_EQ(linked.err, "quorvin: cannot write " + Path("box/b") + ": No space left on device\nold\n");

  // As a user without write permission to the folder.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const RunResult user = RunProgram("/usr/bin/setpriv",
                                    {"--reuid=65534", "--regid=65534", "--clear-groups", ToolFile(), "--sim",
                                     "screenshot", Path("shot.bmp")},
                                    folder_);
  if (user.err.find("Permission denied") == std::string::npos && user.code != 1)
    GTEST_SKIP() << "cannot run the tool as another user: " << user.err;
  EXPECT_EQ(user.code, 1);
  ExpectOneLine(user, "cannot write .*shot\\.bmp: Permission denied");
  EXPECT_FALSE(fs::exists(Path("shot.bmp")));
}

// Output that cannot be written fails the run; a reader that goes away ends it quietly.
TEST_F(ToolFilesTest, OutputFailuresAreFailures) {
  if (MakeDevice("full", 1, 7)) {
    for (const char* command : {"info --json", "list", "--version", "--help"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> arguments = {"--sim"};
      for (const std::string& word : Words(command)) arguments.push_back(word);
      const RunResult result = RunTo(arguments, Path("full"));
      EXPECT_EQ(result.code, 1);
      ExpectOneLine(result, "cannot write the output: No space left on device");
    }
  }
  const RunResult piped = RunProgram(
      "/bin/bash",
      {"-c", "\"$0\" --sim dmm --count 0 --interval 0 | head -n 2; exit ${PIPESTATUS[0]}", ToolFile()},
      folder_);
  EXPECT_EQ(piped.code, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_TRUE(Has(piped.out, R"(^(1\.6\d\d V  DC auto\n){2}$)")) << piped.out;
}

// How many runs start at once: all 50, but under valgrind (which follows the tool, about 160 MB a process) 5
// at a time.
int RunsAtOnce() {
#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
  if (RUNNING_ON_VALGRIND) return 5;
#endif
#endif
  return 50;
}

// 50 runs at once, each setting a value of its own in one state file: none is lost, none fails.
TEST_F(ToolFilesTest, ConcurrentSessionsLoseNoUpdate) {
  const std::string state = Path("shared.state");
  std::vector<pid_t> children;
  std::vector<std::string> texts;
  int failed = 0;
  auto wait_all = [&] {
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    children.clear();
  };
  for (int n = 0; n < 50; ++n) texts.push_back(std::to_string(n));
  for (int n = 0; n < 50; ++n) {
    if (static_cast<int>(children.size()) == RunsAtOnce()) wait_all();
    const std::string err = Path("err-" + texts[n]);
    const std::string value = std::to_string(1000 + n);
    std::vector<char*> argv;
    std::vector<std::string> words = {ToolFile(),  "--sim-state", state, "scope",
                                      "lever-pos", texts[n],      value};
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    children.push_back(pid);
  }
  wait_all();
  EXPECT_EQ(failed, 0) << ReadWholeFile(Path("err-0"));
  std::map<int, int> kept;  // sel -> value of code 20 (DSOSetChannelLeverPos)
  std::istringstream lines(ReadWholeFile(state));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string slot, number, set;
    int code = 0, sel = 0, value = 0;
    if (words >> slot >> number >> set >> code >> sel >> value && set == "set" && code == 20)
      kept[sel] = value;
  }
  EXPECT_EQ(kept.size(), 50u) << "updates lost";
  for (const auto& [sel, value] : kept) EXPECT_EQ(value, 1000 + sel);
  ExpectNoTemporaryFiles(folder_);
}

// The state file's temporary name cannot be planted; a broken state says how to start afresh; an empty name
// is an error, never a silent switch to the real device library.
TEST_F(ToolFilesTest, StateFileIsWrittenSafely) {
  Write("victim", "untouched");
  fs::create_symlink(Path("victim"), Path("lab.state.partial"));
  const RunResult planted = Run({"--sim-state", Path("lab.state"), "gen", "power", "on"});
  EXPECT_EQ(planted.code, 0) << planted.err;
  EXPECT_EQ(ReadWholeFile(Path("victim")), "untouched");
  EXPECT_TRUE(fs::is_symlink(Path("lab.state.partial")));

  Write("broken.state", "not a state\n");
  const RunResult broken = Run({"--sim-state", Path("broken.state"), "info"});
  EXPECT_EQ(broken.code, 1);
  ExpectOneLine(
      broken,
      "broken\\.state is not a saved state of the virtual instrument \\(remove it to start afresh\\)");
  EXPECT_EQ(ReadWholeFile(Path("broken.state")), "not a state\n") << "a broken state is not overwritten";

  const RunResult nowhere = Run({"--sim-state", Path("no-such-folder/lab.state"), "gen", "power", "on"});
  EXPECT_EQ(nowhere.code, 1);
  ExpectOneLine(nowhere,
                "cannot keep the virtual instrument's state in .*: there is no folder .*no-such-folder");
  EXPECT_EQ(nowhere.out, "") << "nothing ran";

  if (MakeDevice("null", 1, 3)) {
    const RunResult device = Run({"--sim-state", Path("null"), "gen", "power", "on"});
    EXPECT_EQ(device.code, 1);
    ExpectOneLine(device, "cannot keep the virtual instrument's state in .*null: it is not a regular file");
    EXPECT_TRUE(S_ISCHR(Status(Path("null")).st_mode));
  }

  const RunResult empty = Run({"--sim-state", "", "gen", "power", "on"});
  EXPECT_EQ(empty.code, 2);
  ExpectOneLine(empty, "--sim-state needs a file name");
  EXPECT_EQ(empty.out, "");
}

// A run of the tool under strace with a fault injected (strace's own syntax in `inject`), its standard error
// into `err`; the tool's process id, once strace has started it, comes back in `tool`.
struct Traced {
  pid_t strace = 0;
  pid_t tool = 0;
};

bool CanTrace(const fs::path& folder) {
  return RunProgram("/usr/bin/strace", {"-o", "/dev/null", "/bin/true"}, folder).code == 0;
}

Traced StartTraced(const std::string& inject, std::vector<std::string> tool_words, const std::string& err) {
  std::vector<std::string> words = {"/usr/bin/strace",
                                    "-f",
                                    "-o",
                                    "/dev/null",
                                    "-e",
                                    "trace=" + inject.substr(7, inject.find(':') - 7),
                                    "-e",
                                    inject};
  words.insert(words.end(), tool_words.begin(), tool_words.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Traced traced;
  posix_spawn(&traced.strace, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The tool is strace's child (bounded: strace starts it at once or fails).
  for (int i = 0; i < 2000 && traced.tool == 0; ++i) {
    std::ifstream children("/proc/" + std::to_string(traced.strace) + "/task/" +
                           std::to_string(traced.strace) + "/children");
    if (!(children >> traced.tool)) usleep(5000);
  }
  return traced;
}

bool AnyTemporary(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find(".partial") != std::string::npos) return true;
  return false;
}

// SIGINT or SIGTERM while the state is saved (its flush held for two seconds by strace) waits for the save:
// the state is whole and no temporary file is left.
TEST_F(ToolFilesTest, AnInterruptedStateSaveLeavesNoTemporary) {
  if (!CanTrace(folder_)) GTEST_SKIP() << "strace cannot trace here (no ptrace)";
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const std::string state = Path("lab.state");
    const std::string value = std::to_string(100 + signal_number);
    const Traced traced =
        StartTraced("inject=fsync:delay_enter=2000000",
                    {ToolFile(), "--sim-state", state, "scope", "lever-pos", "0", value}, Path("err"));
    ASSERT_NE(traced.tool, 0);
    ASSERT_TRUE(Eventually([&] { return AnyTemporary(folder_); }))
        << "the save never began: " << ReadWholeFile(Path("err"));
    kill(traced.tool, signal_number);
    int status = 0;
    waitpid(traced.strace, &status, 0);
    ExpectNoTemporaryFiles(folder_);
    EXPECT_NE(ReadWholeFile(state).find(" set 20 0 " + value + "\n"), std::string::npos)
        << "the state is whole";
  }
}

// A file with two names is rewritten in place; SIGINT or SIGTERM in the middle (the cut to length held by
// strace) waits for the rewrite: both names show the whole new image, never an empty or torn file.
TEST_F(ToolFilesTest, AnInterruptedRewriteOfAHardLinkIsWhole) {
  if (!CanTrace(folder_)) GTEST_SKIP() << "strace cannot trace here (no ptrace)";
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    Write("first.bmp", "old");
    fs::remove(Path("second.bmp"));
    fs::create_hard_link(Path("first.bmp"), Path("second.bmp"));
    fs::create_directories(Path("tmp"));  // before the tool starts, which looks for it at once
    // The library cuts its own temporary file first (call 1); the rewrite's cut is call 2.
    const Traced traced = StartTraced(
        "inject=ftruncate:delay_exit=2000000:when=2",
        {"/usr/bin/env", "TMPDIR=" + Path("tmp"), ToolFile(), "--sim", "screenshot", Path("second.bmp")},
        Path("err"));
    ASSERT_NE(traced.tool, 0);
    ASSERT_TRUE(Eventually([&] { return fs::file_size(Path("first.bmp")) != 3; }))
        << ReadWholeFile(Path("err"));
    kill(traced.tool, signal_number);
    int status = 0;
    waitpid(traced.strace, &status, 0);
    EXPECT_EQ(Status(Path("first.bmp")).st_ino, Status(Path("second.bmp")).st_ino);
    EXPECT_TRUE(IsBitmap(Path("first.bmp"))) << fs::file_size(Path("first.bmp")) << " bytes";
    ExpectNoTemporaryFiles(folder_);
  }
}

// A run that finds the state held by another says so after a second, naming the holder, and gives up after
// --lock-timeout; a lock file that is a symbolic link is named as a lock problem.
TEST_F(ToolFilesTest, WaitingForTheStateSaysSoAndEnds) {
  const std::string state = Path("held.state");
  std::vector<std::string> words = {ToolFile(), "--sim-state", state, "--sim-realtime", "dmm", "--count",
                                    "0",        "--interval",  "0.2"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t holder = 0;
  ASSERT_EQ(posix_spawn(&holder, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The holder writes its process id into the lock file once it holds it.
  const std::string pid = std::to_string(holder);
  Eventually([&] { return ReadWholeFile(state + ".lock") == pid + "\n"; });
  ASSERT_EQ(ReadWholeFile(state + ".lock"), pid + "\n");

  const RunResult waited = Run({"--sim-state", state, "--lock-timeout", "1.5", "info"});
  kill(holder, SIGINT);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_EQ(waited.code, 1);
  EXPECT_EQ(waited.out, "");
  EXPECT_TRUE(Has(waited.err, "^quorvin: waiting for .*held\\.state\\.lock, held by process " + pid + "$"))
      << waited.err;
  EXPECT_TRUE(
      Has(waited.err,
          "^quorvin: gave up waiting for .*held\\.state\\.lock after 1\\.5 s \\(held by process " + pid))
      << waited.err;

  const RunResult bad = Run({"--sim-state", state, "--lock-timeout", "soon", "info"});
  EXPECT_EQ(bad.code, 2);

  fs::remove(state + ".lock");
  fs::create_symlink("elsewhere", state + ".lock");
  const RunResult linked = Run({"--sim-state", state, "info"});
  EXPECT_EQ(linked.code, 1);
  ExpectOneLine(
      linked,
      "cannot lock the virtual instrument's state .*held\\.state: the lock file .*held\\.state\\.lock: "
      "it is a symbolic link");
}

}  // namespace

#endif
