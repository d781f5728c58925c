#include "tools/quorvin/layer/capture_folder.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "files/user_file.h"
#include "tools/quorvin/layer/ansi_folder.h"
#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/session.h"
#include "tools/quorvin/layer/text.h"

namespace tool {

namespace fs = std::filesystem;

CaptureFolder::CaptureFolder() {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error)
    throw Failure("cannot make a folder for the screen captures: no temporary folder (" + error.message() +
                  ")");
#if defined(_WIN32)
  // Made anew or not at all; the user's temporary folder is the user's own.
  for (int attempt = 0; attempt < 16 && folder_.empty(); ++attempt) {
    const fs::path folder = temporary / ToPath(kCaptureFolderPrefix + std::to_string(GetCurrentProcessId()) +
                                               "-" + quorvin::files::RandomName(16));
    if (CreateDirectoryW(folder.c_str(), nullptr)) folder_ = folder;
  }
  if (folder_.empty())
    throw Failure("cannot make a folder for the screen captures in " + FromPath(temporary) + ": " +
                  WindowsError(GetLastError()));
#else
  std::string pattern = (temporary / (kCaptureFolderPrefix + std::to_string(getpid()) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw Failure("cannot make a folder for the screen captures in " + temporary.string() + ": " +
                  SystemError());
  folder_ = pattern;
#endif
  const AnsiFolderName ansi = AnsiFolderNameOf(FromPath(folder_));
  ansi_ = ansi.name;
  refusal_ = ansi.refusal;
}

CaptureFolder::~CaptureFolder() {
  std::error_code error;
  fs::remove_all(folder_, error);
}

std::string CaptureFolder::LibraryName(const std::string& leaf) const {
  if (!refusal_.empty())
    throw std::runtime_error("cannot capture the screen: the server's folder " + refusal_);
  std::error_code error;
  fs::remove(folder_ / ToPath(leaf), error);
#if defined(_WIN32)
  return ansi_ + "\\" + leaf;
#else
  return ansi_ + "/" + leaf;
#endif
}

std::optional<std::vector<uint8_t>> CaptureFolder::Take(const std::string& leaf, std::size_t limit) const {
  const fs::path file = folder_ / ToPath(leaf);
#if defined(_WIN32)
  std::FILE* in = _wfopen(file.c_str(), L"rb");
#else
  std::FILE* in = std::fopen(file.c_str(), "rb");
#endif
  if (in == nullptr) return std::nullopt;
  std::vector<uint8_t> bytes(limit);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
  std::fclose(in);
  std::error_code error;
  fs::remove(file, error);
  return bytes;
}

std::string CaptureFolder::name() const {
  return FromPath(folder_);
}

}  // namespace tool
