// Where the tool finds its libraries: beside itself (the build tree), in the installed layout
// <prefix>/bin/quorvin with <prefix>/<libdir>/libquorvin.so.1 and <prefix>/<libdir>/quorvin/sim/, and else by
// the soname; --version says which file it loaded. The layouts are copies of the build in the test's folder.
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
  EXPECT_TRUE(
      Has(alone.out, "^device library: real, " + (libdir / "quorvin" / "sim").string() + "/libquorvindev"))
      << alone.out;
  EXPECT_TRUE(Has(RunProgram((folder_ / "alone" / "quorvin").string(), {"--version"}, folder_).out,
                  "^library: libquorvin\\.so\\.1\n"))
      << "not found: the soname, and no version";
  const RunResult nowhere = RunProgram((folder_ / "alone" / "quorvin").string(), {"--sim", "info"}, folder_);
  EXPECT_EQ(nowhere.code, 1);
  ExpectOneLine(nowhere, "the virtual instrument is missing: no .*alone/sim/libquorvindev\\.so\\.1");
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

#endif
