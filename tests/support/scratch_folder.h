// A folder of the test's own under the system's temporary folder (TMPDIR), named after the running test and
// the process, made fresh (never one that is already there) and removed with everything in it at the end:
// the same tests of another build, or of another run at the same time, never meet in it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <process.h>  // _getpid
#else
#include <unistd.h>  // getpid
#endif

class ScratchFolder {
 public:
  // `purpose` starts the folder's name: quorvin_<purpose>_<test>_<process>[_<n>].
  explicit ScratchFolder(const std::string& purpose) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "quorvin_" + purpose + "_" + (test != nullptr ? test->name() : "outside") + "_" +
                       std::to_string(ProcessId());
    std::replace(name.begin(), name.end(), '/', '_');  // a parameterised test's name holds a slash
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
      std::filesystem::path candidate = base / (attempt == 0 ? name : name + "_" + std::to_string(attempt));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate;
        return;
      }
      if (error) throw std::runtime_error("cannot make " + candidate.string() + ": " + error.message());
    }
    throw std::runtime_error("no fresh folder named " + name + " in " + base.string());
  }
  ~ScratchFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A name inside the folder.
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  static int ProcessId() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
  }

  std::filesystem::path path_;
};
