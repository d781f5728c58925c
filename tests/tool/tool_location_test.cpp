// Where the tool finds its libraries (on Windows: the virtual instrument on PATH, names beginning with /, the
// system's words for a library that does not load). On Linux: where the tool finds its libraries:
// QUORVIN_LIBRARY alone when it is set; else beside itself (the build tree), in the installed layout
// <prefix>/bin/quorvin with <prefix>/<libdir>/libquorvin.so.1, the USB device library beside it and the
// virtual instrument in <prefix>/<libdir>/quorvin/sim/, and else by the soname;
// --version says which files it loaded, and whether the device library is the virtual instrument (by what it
// exports, wherever it was found). The layouts are copies of the build in the test's folder.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

namespace fs = std::filesystem;

class ToolLocationTest : public ToolTest {
 protected:
  // The build's file `name` (beside the tool) copied to `to`, with the soname's link where `link` is given.
  void Place(const std::string& name, const fs::path& to, const std::string& link = "") const {
    fs::create_directories(to.parent_path());
    fs::copy_file(fs::canonical(fs::path(ToolFile()).parent_path() / name), to);
    if (!link.empty()) fs::create_symlink(to.filename(), to.parent_path() / link);
  }
};

TEST_F(ToolLocationTest, InstalledLayoutAndSoname) {
  const fs::path prefix = folder_ / "prefix";
  const fs::path libdir = (prefix / "bin" / QUORVIN_TEST_BIN_TO_LIBDIR).lexically_normal();
  Place("quorvin", prefix / "bin" / "quorvin");
  Place("libquorvin.so.1", libdir / "libquorvin.so.1.0.0.2", "libquorvin.so.1");
  Place("sim/libquorvindev.so.1", libdir / "quorvin" / "sim" / "libquorvindev.so.1.0.0",
        "libquorvindev.so.1");
  const std::string tool = (prefix / "bin" / "quorvin").string();

  const RunResult version = RunProgram(tool, {"--sim", "--version"}, folder_);
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_TRUE(Has(version.out,
                  "^library: " + (libdir / "libquorvin.so.1.0.0.2").string() + ", version 1\\.0\\.0\\.2$"))
      << version.out;
  EXPECT_TRUE(Has(version.out, "^device library: the virtual instrument, " +
                                   (libdir / "quorvin" / "sim" / "libquorvindev.so.1").string() + "$"))
      << version.out;
  EXPECT_TRUE(Has(RunProgram(tool, {"--sim", "info"}, folder_).out, "^model: +QUORVIN-SIM"));

  // A tool alone finds the library by its soname, wherever the loader looks; here the loader's path offers
  // the virtual instrument as the device library.
  Place("quorvin", folder_ / "alone" / "quorvin");
  const std::string path = libdir.string() + ":" + (libdir / "quorvin" / "sim").string();
  const RunResult alone =
      RunProgram("/usr/bin/env",
                 {"LD_LIBRARY_PATH=" + path, (folder_ / "alone" / "quorvin").string(), "--version"}, folder_);
  EXPECT_TRUE(
      Has(alone.out, "^library: " + (libdir / "libquorvin.so.1.0.0.2").string() + ", version 1\\.0\\.0\\.2$"))
      << alone.out << alone.err;
  EXPECT_TRUE(Has(alone.out, "^device library: the virtual instrument, " +
                                 (libdir / "quorvin" / "sim").string() + "/libquorvindev"))
      << alone.out;
  const RunResult listed = RunProgram(
      "/usr/bin/env", {"LD_LIBRARY_PATH=" + path, (folder_ / "alone" / "quorvin").string(), "list"}, folder_);
  EXPECT_TRUE(Has(listed.out, "^\\(the device library .*/libquorvindev[^ ]* is the virtual instrument"))
      << listed.out << listed.err;
  const RunResult tables =
      RunProgram("/usr/bin/env",
                 {"LD_LIBRARY_PATH=" + path, (folder_ / "alone" / "quorvin").string(), "tables"}, folder_);
  EXPECT_TRUE(Has(tables.out, "^What the virtual instrument makes of the numbers"))
      << tables.out << tables.err;
  EXPECT_TRUE(Has(RunProgram((folder_ / "alone" / "quorvin").string(), {"--version"}, folder_).out,
                  "^library: libquorvin\\.so\\.1\n"))
      << "not found: the soname, and no version";
  const RunResult nowhere = RunProgram((folder_ / "alone" / "quorvin").string(), {"--sim", "info"}, folder_);
  EXPECT_EQ(nowhere.code, 1);
  ExpectOneLine(nowhere, "the virtual instrument is missing: no .*alone/sim/libquorvindev\\.so\\.1");
  const RunResult no_library = RunProgram((folder_ / "alone" / "quorvin").string(), {"info"}, folder_);
  EXPECT_EQ(no_library.code, 1);
  ExpectOneLine(no_library,
                "cannot load the library libquorvin\\.so\\.1: .*QUORVIN_LIBRARY names the library");

  // QUORVIN_LIBRARY names the library (its file or its folder), and the virtual instrument beside it; when it
  // names nothing loadable, nothing else is tried, and the message says where the name came from.
  for (const fs::path& named : {libdir, libdir / "libquorvin.so.1"}) {
    const RunResult given = RunProgram(
        "/usr/bin/env",
        {"QUORVIN_LIBRARY=" + named.string(), (folder_ / "alone" / "quorvin").string(), "--version"},
        folder_);
    EXPECT_TRUE(Has(given.out, "^library: " + (libdir / "libquorvin.so.1.0.0.2").string() + ", "))
        << given.out << given.err;
  }
  Place("sim/libquorvindev.so.1", libdir / "sim" / "libquorvindev.so.1");
  const RunResult given_sim = RunProgram(
      "/usr/bin/env",
      {"QUORVIN_LIBRARY=" + libdir.string(), (folder_ / "alone" / "quorvin").string(), "--sim", "info"},
      folder_);
  EXPECT_TRUE(Has(given_sim.out, "^model: +QUORVIN-SIM")) << given_sim.err;
  const RunResult wrong = RunProgram(
      "/usr/bin/env", {"QUORVIN_LIBRARY=" + (folder_ / "none.so").string(), tool, "--sim", "info"}, folder_);
  EXPECT_EQ(wrong.code, 1);
  ExpectOneLine(wrong,
                "cannot load the library .*none\\.so: there is no such file \\(named by QUORVIN_LIBRARY");
}

// An installed tool takes the USB device library installed beside it, whatever the prefix (the loader would
// find it only in the system's folders); a device library that LD_LIBRARY_PATH offers comes first, as the
// loader has it.
TEST_F(ToolLocationTest, AnInstalledToolFindsTheDeviceLibraryBesideIt) {
  const fs::path prefix = folder_ / "opt" / "quorvin";
  const fs::path libdir = (prefix / "bin" / QUORVIN_TEST_BIN_TO_LIBDIR).lexically_normal();
  Place("quorvin", prefix / "bin" / "quorvin");
  Place("libquorvin.so.1", libdir / "libquorvin.so.1.0.0.2", "libquorvin.so.1");
  Place("usb/libquorvindev.so.1", libdir / "libquorvindev.so.1.0.0.2", "libquorvindev.so.1");
  Place("sim/libquorvindev.so.1", libdir / "quorvin" / "sim" / "libquorvindev.so.1.0.0.2",
        "libquorvindev.so.1");
  const std::string tool = (prefix / "bin" / "quorvin").string();

  const RunResult version = RunProgram("/usr/bin/env", {"-u", "LD_LIBRARY_PATH", tool, "--version"}, folder_);
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_TRUE(
      Has(version.out, "^device library: real, " + (libdir / "libquorvindev.so.1.0.0.2").string() + "$"))
      << version.out;
  const RunResult offered =
      RunProgram("/usr/bin/env",
                 {"LD_LIBRARY_PATH=" + (libdir / "quorvin" / "sim").string(), tool, "--version"}, folder_);
  EXPECT_TRUE(Has(offered.out, "^device library: the virtual instrument, " +
                                   (libdir / "quorvin" / "sim" / "libquorvindev.so.1.0.0.2").string() + "$"))
      << offered.out;
  EXPECT_TRUE(Has(RunProgram(tool, {"--sim", "--version"}, folder_).out,
                  "^device library: the virtual instrument, " +
                      (libdir / "quorvin" / "sim" / "libquorvindev.so.1").string() + "$"));
}

// A library file shorter than its headers say (a copy that did not finish) is refused with a message; the
// loader would map it and the tool die of SIGBUS. The library and the virtual instrument alike.
TEST_F(ToolLocationTest, ACutLibraryIsRefusedBeforeItIsLoaded) {
  for (const std::string cut : {"libquorvin.so.1", "sim/libquorvindev.so.1"}) {
    SCOPED_TRACE(cut);
    const fs::path layout = folder_ / ("cut-" + std::to_string(cut.size()));
    Place("quorvin", layout / "quorvin");
    Place("libquorvin.so.1", layout / "libquorvin.so.1");
    Place("sim/libquorvindev.so.1", layout / "sim" / "libquorvindev.so.1");
    const fs::path file = layout / cut;
    fs::resize_file(file, fs::file_size(file) * 9 / 10);
    const RunResult result = RunProgram((layout / "quorvin").string(), {"--sim", "info"}, folder_);
    EXPECT_EQ(result.code, 1);
    ExpectOneLine(result, "cannot load .*" + fs::path(cut).filename().string() +
                              ": the file is cut short: \\d+ bytes, where its headers say \\d+");
  }
}

}  // namespace

#else  // Windows, under Wine

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable, or the current folder, for the runs of one test, and puts it back.
class Setting {
 public:
  Setting(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t old[32768] = {};
    had_ = GetEnvironmentVariableW(name, old, 32768) != 0;
    old_ = old;
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~Setting() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  const wchar_t* name_;
  std::wstring old_;
  bool had_ = false;
};

using ToolWindowsTest = ToolTest;

// A name that begins with / is a path on the current drive, as in cmd.exe and PowerShell, and never a
// Windows-style option. (Wine reads such a name as the host's path, which is drive Z:, so the file goes to a
// folder on Z: beside the tool, with the current folder there too.)
TEST_F(ToolWindowsTest, ASlashBeginsAPathNotAnOption) {
  const fs::path folder = fs::path(ToolFile()).parent_path() / ("slash-test-" + std::to_string(ProcessId()));
  fs::create_directories(folder);
  wchar_t before[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, before);
  SetCurrentDirectoryW(folder.wstring().c_str());
  std::string path = (folder / "shot.bmp").string().substr(2);  // without the drive
  std::replace(path.begin(), path.end(), '\\', '/');
  const RunResult result = Run({"--sim", "screenshot", path});
  SetCurrentDirectoryW(before);
  std::error_code error;
  const auto size = fs::file_size(folder / "shot.bmp", error);
  fs::remove_all(folder, error);
  EXPECT_EQ(result.code, 0) << path << ": " << result.err;
  EXPECT_EQ(size, 230454u) << path;
}

// The virtual instrument found on PATH, where a real QuorvinDev.DLL would be, is known by what it exports:
// --version and list say so.
TEST_F(ToolWindowsTest, TheVirtualInstrumentOnThePathIsKnownByItsExports) {
  const fs::path on_path = folder_ / "on-path";
  fs::create_directories(on_path);
  fs::copy_file(fs::path(ToolFile()).parent_path() / "sim" / "QuorvinDev.DLL", on_path / "QuorvinDev.DLL");
  wchar_t path[32768] = {};
  GetEnvironmentVariableW(L"PATH", path, 32768);
  const Setting setting(L"PATH", on_path.wstring() + L";" + path);
  const RunResult version = Run("--version");
  EXPECT_TRUE(Has(version.out, "^device library: the virtual instrument, .*on-path.QuorvinDev\\.DLL$"))
      << version.out << version.err;
  const RunResult listed = Run("list");
  EXPECT_TRUE(Has(listed.out, "^\\(the device library .*on-path.QuorvinDev\\.DLL is the virtual instrument"))
      << listed.out << listed.err;
}

// The Windows doctor follows the route a program takes: which QuorvinDev.DLL Windows finds and whether it is
// the virtual instrument, the library, every slot; each problem with its fix, exit 1 when there is one.
TEST_F(ToolWindowsTest, TheDoctorChecksTheWindowsRoute) {
  const fs::path bin = fs::path(ToolFile()).parent_path();
  struct Case {
    const char* on_path;  // a folder of the build put on PATH, or none
    int code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {nullptr,
       1,
       {"^PROBLEM  no device library: QuorvinDev\\.DLL cannot be loaded \\([A-Z][^(]* \\(error 126\\)\\); "
        "Windows "
        "looks for it in the program's folder, the system folders and the folders of PATH$",
        "^         fix: install the instrument's USB driver"}},
      {"sim",
       1,
       {"^PROBLEM  device library: .*sim.QuorvinDev\\.DLL \\(version 1\\.0\\.0\\.2, the virtual instrument, "
        "standing "
        "in for the driver's\\)$",
        "^         fix: remove it from its folder",
        "^ok       library: .*QuorvinDLL\\.dll, version 1\\.0\\.0\\.2$",
        "^ok       slot 0: QUORVIN-SIM, serial QVS-2407-0000, answers$"}},
      {"fake",
       0,
       {"^ok       device library: .*fake.QuorvinDev\\.DLL \\(.*a real instrument's\\)$",
        "^ok       slot 0: .*answers$", "^nothing stands between you and the instrument$"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_path != nullptr ? c.on_path : "nothing on PATH");
    wchar_t path[32768] = {};
    GetEnvironmentVariableW(L"PATH", path, 32768);
    const Setting setting(L"PATH", c.on_path != nullptr ? (bin / c.on_path).wstring() + L";" + path : path);
    const RunResult result = Run("doctor");
    EXPECT_EQ(result.code, c.code) << result.out << result.err;
    for (const std::string& line : c.lines) EXPECT_TRUE(Has(result.out, line)) << line << "\n" << result.out;
  }
  EXPECT_EQ(Run("--sim doctor").code, 2);
}

// A library that does not load is named with the system's own words for the reason, not a bare number.
TEST_F(ToolWindowsTest, ALibraryThatDoesNotLoadIsNamedWithTheSystemsText) {
  const RunResult result = Run("info");
  EXPECT_EQ(result.code, 1);
  ExpectOneLine(
      result,
      "cannot load the library .*QuorvinDLL\\.dll: [A-Z][^(]*[a-z] \\(error 126\\) \\(is the device library");
}

}  // namespace

#endif
