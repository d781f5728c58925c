#include "tools/quorvin/serve/leftovers.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "files/user_file.h"
#include "tools/quorvin/layer/capture_folder.h"

namespace tool::serve {
namespace {

namespace fs = std::filesystem;

unsigned long ThisProcess() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// Whether process `id` is gone. In doubt (another account's process, which may not be asked), it is not.
bool Gone(unsigned long id) {
  if (id == 0 || id == ThisProcess()) return false;
#if defined(_WIN32)
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
#else
  return kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
#endif
}

// The process id in a capture folder's name, quorvin-serve-PID-RANDOM; 0 for any other name.
unsigned long OwnerOf(const std::string& name) {
  if (name.compare(0, kCaptureFolderPrefix.size(), kCaptureFolderPrefix) != 0) return 0;
  const std::string rest = name.substr(kCaptureFolderPrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 10 || rest.find_first_not_of("0123456789") != dash ||
      rest.size() == dash + 1)
    return 0;
  return std::strtoul(rest.substr(0, dash).c_str(), nullptr, 10);
}

bool Mine(const fs::path& folder) {
#if defined(_WIN32)
  std::error_code error;
  // The user's own temporary folder holds only the user's.
  return fs::is_directory(fs::symlink_status(folder, error));
#else
  struct stat status {};
  return lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid();
#endif
}

}  // namespace

void RemoveLeftovers(const Session& session) {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (!error) {
    for (const fs::directory_entry& entry : fs::directory_iterator(temporary, error)) {
      const unsigned long owner = OwnerOf(entry.path().filename().string());
      if (owner != 0 && Mine(entry.path()) && Gone(owner)) fs::remove_all(entry.path(), error);
    }
  }
  if (session.sim() && !session.options().sim_state.empty())
    quorvin::files::RemoveLeftovers(session.options().sim_state);
}

}  // namespace tool::serve
