// Every path of the tool that writes a user's file (the screenshot as BMP and as PNG, the --sim-state save)
// against the one table of targets (tests/support/file_targets.txt), which the Python tests read too. Each
// row is set up afresh in a folder of its own; the rows that need root (device nodes, another owner, a mount
// namespace) are skipped with their reason without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "tests/support/privileges.h"
#include "tool_fixture.h"

namespace {

namespace fs = std::filesystem;

struct TargetRow {
  std::string name, outcome, reason;
  std::set<std::string> writers;
};

std::vector<TargetRow> ReadTargets() {
  std::ifstream in(QUORVIN_FILE_TARGETS);
  std::vector<TargetRow> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    TargetRow row;
    words >> row.name >> row.outcome;
    // The reason runs up to the first writer's name (two spaces or more apart).
    std::string rest;
    std::getline(words, rest);
    const std::size_t start = rest.find_first_not_of(' ');
    const std::size_t gap = rest.find("  ", start);
    row.reason = rest.substr(start, gap - start);
    std::istringstream writers(rest.substr(gap));
    for (std::string writer; writers >> writer;) row.writers.insert(writer);
    rows.push_back(row);
  }
  return rows;
}

// Whether a row stands for something on this system. On Windows there are no FIFOs, sockets or device nodes,
// symbolic links need a privilege, and a 255-character name does not fit under MAX_PATH; a file that cannot
// be written is one with the read-only attribute.
bool RowApplies(const TargetRow& row) {
#if defined(_WIN32)
  static const std::set<std::string> kWindowsRows = {"new", "regular", "folder", "hard-link", "unwritable"};
  return kWindowsRows.count(row.name) != 0;
#else
  (void)row;
  return true;
#endif
}

// One test case per writer and row that applies to it.
struct WriterRow {
  std::string writer;
  TargetRow row;
};

void PrintTo(const WriterRow& pair, std::ostream* out) {
  *out << pair.writer << " " << pair.row.name;
}

std::vector<WriterRow> WriterRows() {
  std::vector<WriterRow> pairs;
  for (const std::string writer : {"bmp", "png", "state"})
    for (const TargetRow& row : ReadTargets())
      if (row.writers.count(writer) != 0 && RowApplies(row)) pairs.push_back({writer, row});
  return pairs;
}

}  // namespace

#if !defined(_WIN32)

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

namespace fs = std::filesystem;

class ToolTargetsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    root_ = privileges::Root();
    // A saved state to stand as the old file for the state writer.
    const RunResult made = Run({"--sim-state", Path("base.state"), "scope", "lever-pos", "0", "77"});
    ASSERT_EQ(made.code, 0) << made.err;
    base_state_ = ReadWholeFile(Path("base.state"));
  }

  std::string Extension(const std::string& writer) const {
    return writer == "bmp" ? ".bmp" : writer == "png" ? ".png" : ".state";
  }
  std::string OldContents(const std::string& writer) const { return writer == "state" ? base_state_ : "old"; }

  // The tool's words that write `target` with this writer.
  std::vector<std::string> Command(const std::string& writer, const std::string& target) const {
    if (writer == "state") return {"--sim-state", target, "scope", "lever-pos", "0", "1234"};
    return {"--sim", "screenshot", target};
  }

  // Whether `contents` are what the writer writes.
  static bool IsNew(const std::string& writer, const std::string& contents) {
    if (writer == "bmp") return contents.size() == 230454 && contents.compare(0, 2, "BM") == 0;
    if (writer == "png") return contents.compare(0, 4, "\x89PNG") == 0;
    return contents.find(" set 20 0 1234\n") != std::string::npos;
  }

  void WriteFile(const std::string& file, const std::string& contents) const {
    std::ofstream(file, std::ios::binary) << contents;
  }

  // The outcome of one row for one writer, checked; a skip names its reason.
  void Check(const TargetRow& row, const std::string& writer);

  bool root_ = false;
  std::string base_state_;
};

void ExpectNoTemporaryFiles(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}

void ToolTargetsTest::Check(const TargetRow& row, const std::string& writer) {
  const fs::path box = folder_ / (writer + "-" + row.name);
  fs::create_directories(box);
  const std::string ext = Extension(writer);
  std::string target = (box / ("target" + ext)).string();
  const std::string old = OldContents(writer);
  std::vector<std::string> prefix;  // a program the tool runs under (setpriv)
  std::string elsewhere;            // the file that gets the contents, when not the target itself
  const std::string& c = row.name;

  if (c == "new") {
  } else if (c == "regular") {
    WriteFile(target, old);
    chmod(target.c_str(), 0640);
  } else if (c == "long-name") {
    target = (box / (std::string(255 - ext.size(), 'n') + ext)).string();
    WriteFile(target, old);
    chmod(target.c_str(), 0640);
  } else if (c == "symlink") {
    elsewhere = (box / ("real" + ext)).string();
    WriteFile(elsewhere, old);
    fs::create_symlink("real" + ext, target);
  } else if (c == "dangling") {
    elsewhere = (box / ("later" + ext)).string();
    fs::create_symlink("later" + ext, target);
  } else if (c == "loop") {
    fs::create_symlink("other", target);
    fs::create_symlink("target" + ext, box / "other");
  } else if (c == "fifo") {
    ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
  } else if (c == "socket") {
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, ("target" + ext).c_str(), sizeof address.sun_path - 1);
    const fs::path here = fs::current_path();
    fs::current_path(box);
    const int bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fs::current_path(here);
    close(listener);
    ASSERT_EQ(bound, 0);
  } else if (c == "folder") {
    fs::create_directory(target);
  } else if (c == "device") {
    if (mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
      GTEST_SKIP() << "cannot make a device node here";
  } else if (c == "hard-link") {
    WriteFile(target, old);
    fs::create_hard_link(target, box / "second");
    elsewhere = (box / "second").string();
  } else if (c == "other-owner") {
    QUORVIN_NEEDS_ROOT("to give a file to another owner");
    WriteFile(target, old);
    chmod(target.c_str(), 0600);
    ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
  } else if (c == "unwritable") {
    WriteFile(target, old);
    chmod(target.c_str(), 0444);
    if (root_) {
      // Root writes any file: the writer runs as nobody, who owns the folder and the read-only file.
      ASSERT_EQ(chown(box.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
      prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
  } else if (c == "read-only-fs" || c == "full" || c == "hard-link-full") {
    QUORVIN_NEEDS_PRIVATE_MOUNTS("for a tmpfs of its own");
    WriteFile(Path("old-" + writer), old);
    // Inside the namespace: a tmpfs over the box holding the old file, made read-only or filled up; the tool;
    // then whether the old file is as it was and how many temporaries are left. $0 is the target. For
    // hard-link-full the old file has a second name and is sparse: its size would leave room for the new
    // bytes, its blocks do not (only a reservation of the room, not a comparison of sizes, sees that).
    const std::string script =
        std::string(c == "hard-link-full" ? "truncate -s 300000 \"$2\" && " : "") +
        "mount -t tmpfs -o size=256k tmpfs \"$1\" && cp \"$2\" \"$0\" && " +
        std::string(c == "hard-link-full" ? "ln \"$0\" \"$1/second\" && " : "") +
        std::string(c != "read-only-fs" ? "{ dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; true; } && "
                                        : "mount -o remount,ro \"$1\" && ") +
        "old=\"$2\"; shift 2; \"$@\"; code=$?; cmp -s \"$old\" \"$0\" && echo same >&2; "
        "ls -A \"$(dirname \"$0\")\" | grep -c partial >&2; exit $code";
    std::vector<std::string> words = {
        "-m",         "--propagation",       "private", "/bin/sh", "-c", script, target,
        box.string(), Path("old-" + writer), ToolFile()};
    for (const std::string& word : Command(writer, target)) words.push_back(word);
    const RunResult result = RunProgram("/usr/bin/unshare", words, folder_);
    EXPECT_EQ(result.code, 1) << result.err;
    EXPECT_NE(result.err.find(target + ": " + row.reason), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\nsame\n0\n"), std::string::npos)
        << "the old file is left, no temporary: " << result.err;
    return;
  } else if (c.rfind("tmpdir-", 0) == 0) {
    // The capture's temporary folder cannot take the file: refused with its name, and no other is tried.
    WriteFile(target, old);
    const fs::path tmp = box / "tmp";
    if (c == "tmpdir-missing") {
    } else if (c == "tmpdir-file") {
      WriteFile(tmp.string(), "a file");
    } else if (c == "tmpdir-read-only" && !root_) {
      fs::create_directory(tmp);
      fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_exec);
    } else {  // a tmpfs of its own, read-only or full (root writes into any folder of its modes)
      QUORVIN_NEEDS_PRIVATE_MOUNTS("for a tmpfs of its own");
      fs::create_directory(tmp);
      const std::string script =
          "mount -t tmpfs -o size=256k tmpfs \"$1\" && " +
          std::string(c == "tmpdir-full" ? "{ dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; true; } && "
                                         : "mount -o remount,ro \"$1\" && ") +
          "shift; TMPDIR=\"$0\" \"$@\"; code=$?; ls -A \"$0\" | grep -vc filler >&2; exit $code";
      std::vector<std::string> words = {"-m",   "--propagation", "private",    "/bin/sh", "-c",
                                        script, tmp.string(),    tmp.string(), ToolFile()};
      for (const std::string& word : Command(writer, target)) words.push_back(word);
      const RunResult result = RunProgram("/usr/bin/unshare", words, folder_);
      EXPECT_EQ(result.code, 1) << result.err;
      EXPECT_NE(result.err.find(target + ": " + row.reason + " " + tmp.string()), std::string::npos)
          << result.err;
      EXPECT_NE(result.err.find("\n0\n"), std::string::npos) << "nothing is left in TMPDIR: " << result.err;
      EXPECT_EQ(ReadWholeFile(target), old);
      return;
    }
    prefix = {"/usr/bin/env", "TMPDIR=" + tmp.string()};
  } else if (c == "interrupted") {
    // SIGTERM while the library writes the capture (held there by the preload until the signal).
    WriteFile(target, old);
    const fs::path tmp = box / "tmp";
    fs::create_directory(tmp);
    std::vector<std::string> words = {"/usr/bin/env", "TMPDIR=" + tmp.string(),
                                      "LD_PRELOAD=" HELD_SCREEN_WRITE,
                                      "ASAN_OPTIONS=verify_asan_link_order=0", ToolFile()};
    for (const std::string& word : Command(writer, target)) words.push_back(word);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    while (fs::is_empty(tmp)) usleep(2000);  // the capture's temporary file is there (no deadline: held)
    usleep(20000);  // most likely inside the held write by now; before it, the outcome must be the same
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(ReadWholeFile(target), old);
    EXPECT_TRUE(fs::is_empty(tmp)) << "nothing is left in TMPDIR";
    ExpectNoTemporaryFiles(box);
    return;
  } else {
    FAIL() << "the table's case " << c << " has no set-up here";
  }

  const mode_t before = Status(target).st_mode;
  std::vector<std::string> words = prefix;
  words.push_back(ToolFile());
  for (const std::string& word : Command(writer, target)) words.push_back(word);
  const RunResult result = RunProgram(words.front(), {words.begin() + 1, words.end()}, folder_);
  ExpectNoTemporaryFiles(box);

  if (row.outcome == "refused") {
    EXPECT_EQ(result.code, 1) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(target + ": " + row.reason), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(".partial"), std::string::npos) << "names no temporary: " << result.err;
    EXPECT_EQ(result.err.find("ZRScreenShoot"), std::string::npos) << "blames no instrument: " << result.err;
    EXPECT_EQ(Status(target).st_mode, before) << "left as it was";
    if (S_ISREG(before)) {
      EXPECT_EQ(ReadWholeFile(target), old);
    }
    return;
  }
  ASSERT_EQ(result.code, 0) << result.err;
  if (row.outcome == "written") {
    EXPECT_TRUE(IsNew(writer, ReadWholeFile(target)));
    EXPECT_EQ(Status(target).st_mode & 07777, c == "new" ? 0644u : 0640u);
  } else if (row.outcome == "followed") {
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_TRUE(IsNew(writer, ReadWholeFile(elsewhere)));
    if (writer == "state") {
      // The lock is the real file's, so that runs through either name take turns.
      EXPECT_TRUE(fs::exists(elsewhere + ".lock"));
      EXPECT_FALSE(fs::exists(target + ".lock"));
    }
  } else if (row.outcome == "through") {
    EXPECT_TRUE(S_ISCHR(Status(target).st_mode));
  } else if (row.outcome == "in-place") {
    EXPECT_EQ(Status(target).st_ino, Status(elsewhere).st_ino) << "the link is not split";
    EXPECT_TRUE(IsNew(writer, ReadWholeFile(elsewhere)));
  } else if (row.outcome == "kept") {
    EXPECT_EQ(Status(target).st_mode & 07777, 0600u);
    EXPECT_EQ(Status(target).st_uid, 1234u);
    EXPECT_EQ(Status(target).st_gid, 5678u);
    EXPECT_TRUE(IsNew(writer, ReadWholeFile(target)));
  } else {
    FAIL() << "the table's outcome " << row.outcome << " has no check here";
  }
}

class TargetRowTest : public ToolTargetsTest, public ::testing::WithParamInterface<WriterRow> {};

TEST_P(TargetRowTest, MeetsTheTable) {
  const mode_t mask = umask(022);
  Check(GetParam().row, GetParam().writer);
  umask(mask);
}

INSTANTIATE_TEST_SUITE_P(Writers, TargetRowTest, ::testing::ValuesIn(WriterRows()),
                         [](const ::testing::TestParamInfo<WriterRow>& info) {
                           std::string name = info.param.writer + "_" + info.param.row.name + "_" +
                                              (info.param.row.outcome == "refused" ? "refused" : "ok");
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(FileTargetTable, IsThere) {
  EXPECT_FALSE(ReadTargets().empty()) << "the table of targets is missing: " << QUORVIN_FILE_TARGETS;
}

}  // namespace

#endif

#if defined(_WIN32)

namespace {

class TargetRowTest : public ToolTest, public ::testing::WithParamInterface<WriterRow> {};

TEST_P(TargetRowTest, MeetsTheTable) {
  const std::string& writer = GetParam().writer;
  const TargetRow& row = GetParam().row;
  std::string old = "old";
  if (writer == "state") {
    const RunResult made = Run({"--sim-state", Path("base.state"), "scope", "lever-pos", "0", "77"});
    ASSERT_EQ(made.code, 0) << made.err;
    old = ReadWholeFile(Path("base.state"));
  }
  const fs::path box = folder_ / "box";
  fs::create_directories(box);
  const std::string target = (box / (writer == "state" ? "target.state" : "target." + writer)).string();
  const std::string second = (box / "second").string();
  if (row.name == "regular" || row.name == "hard-link" || row.name == "unwritable")
    std::ofstream(target, std::ios::binary) << old;
  if (row.name == "folder") fs::create_directory(target);
  if (row.name == "hard-link") {
    ASSERT_TRUE(CreateHardLinkA(second.c_str(), target.c_str(), nullptr));
  }
  if (row.name == "unwritable") {
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY));
  }

  const std::vector<std::string> words =
      writer == "state" ? std::vector<std::string>{"--sim-state", target, "scope", "lever-pos", "0", "1234"}
                        : std::vector<std::string>{"--sim", "screenshot", target};
  const RunResult result = Run(words);
  for (const auto& entry : fs::directory_iterator(box))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
  const auto is_new = [&writer](const std::string& contents) {
    if (writer == "bmp") return contents.size() == 230454 && contents.compare(0, 2, "BM") == 0;
    if (writer == "png") return contents.compare(0, 4, "\x89PNG") == 0;
    return contents.find(" set 20 0 1234\n") != std::string::npos;
  };
  if (row.outcome == "refused") {
    EXPECT_EQ(result.code, 1);
    const std::string reason = row.name == "unwritable" ? "it is read-only" : row.reason;
    EXPECT_NE(
        result.err.find("target." + (writer == "state" ? std::string("state") : writer) + ": " + reason),
        std::string::npos)
        << result.err;
    if (row.name == "unwritable") {
      EXPECT_EQ(ReadWholeFile(target), old);
      SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    return;
  }
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_TRUE(is_new(ReadWholeFile(target)));
  if (row.name == "hard-link") {
    EXPECT_TRUE(is_new(ReadWholeFile(second))) << "both names see the new contents";
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, TargetRowTest, ::testing::ValuesIn(WriterRows()),
                         [](const ::testing::TestParamInfo<WriterRow>& info) {
                           std::string name = info.param.writer + "_" + info.param.row.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace

#endif
