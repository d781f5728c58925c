#include "devices/virtual/state_file.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sim {
namespace {

constexpr std::size_t kLargestState = 64u << 20;

struct HeldLock {
  std::mutex mutex;
  std::string path;
#if defined(_WIN32)
  HANDLE file = INVALID_HANDLE_VALUE;
#else
  int file = -1;
#endif
};

HeldLock& Held() {
  static HeldLock held;
  return held;
}

void ReleaseLocked(HeldLock& held) {
#if defined(_WIN32)
  if (held.file != INVALID_HANDLE_VALUE) CloseHandle(held.file);  // closing releases the lock
  held.file = INVALID_HANDLE_VALUE;
#else
  if (held.file >= 0) close(held.file);
  held.file = -1;
#endif
  held.path.clear();
}

#if defined(_WIN32)
void SetErrnoFromWindows() {
  const DWORD error = GetLastError();
  errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND     ? ENOENT
          : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
          : error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL      ? ENOSPC
                                                                             : EIO;
}
#endif

}  // namespace

bool LockState(const std::string& path) {
  HeldLock& held = Held();
  std::lock_guard<std::mutex> guard(held.mutex);
  if (held.path == path) return true;
  ReleaseLocked(held);
  const std::string lock_name = path + ".lock";
#if defined(_WIN32)
  const HANDLE file = CreateFileA(lock_name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetErrnoFromWindows();
    return false;
  }
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    SetErrnoFromWindows();
    CloseHandle(file);
    return false;
  }
#else
  // Not through a symbolic link, and not a FIFO or a device: only a plain file of our own naming.
  const int file = open(lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (file < 0) return false;
  struct stat status {};
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(file);
    errno = EINVAL;
    return false;
  }
  int result = 0;
  while ((result = flock(file, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    const int error = errno;
    close(file);
    errno = error;
    return false;
  }
#endif
  held.file = file;
  held.path = path;
  return true;
}

void ReleaseStateLock() {
  HeldLock& held = Held();
  std::lock_guard<std::mutex> guard(held.mutex);
  ReleaseLocked(held);
}

bool StateLockedElsewhere(const std::string& path) {
  if (HoldsStateLock(path)) return false;
  const std::string lock_name = path + ".lock";
#if defined(_WIN32)
  const HANDLE file = CreateFileA(lock_name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED whole{};
  const bool free =
      LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole) != 0;
  if (free) UnlockFileEx(file, 0, 1, 0, &whole);
  CloseHandle(file);
  return !free;
#else
  const int file = open(lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return false;
  const bool busy = flock(file, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(file);  // and with it the lock, when it was taken
  return busy;
#endif
}

bool HoldsStateLock(const std::string& path) {
  HeldLock& held = Held();
  std::lock_guard<std::mutex> guard(held.mutex);
  return held.path == path;
}

bool ReadStateFile(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  text.clear();
  char chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    text.append(chunk, got);
    if (text.size() > kLargestState) {
      std::fclose(file);
      errno = EFBIG;
      return false;
    }
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  errno = error;
  return !failed;
}

bool WriteStateFile(const std::string& path, const std::string& text) {
#if defined(_WIN32)
  std::random_device random;
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    temporary = path + ".partial-" + suffix;
    file =
        CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    SetErrnoFromWindows();
    return false;
  }
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(file);
  if (!ok) SetErrnoFromWindows();
  CloseHandle(file);
  if (ok && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  if (ok) SetErrnoFromWindows();
  const int error = errno;
  DeleteFileA(temporary.c_str());
  errno = error;
  return false;
#else
  struct stat target {};
  if (stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
    errno = S_ISDIR(target.st_mode) ? EISDIR : EINVAL;  // never renamed over a device, a FIFO or a folder
    return false;
  }
  std::string temporary = path + ".partial-XXXXXX";
  const int file = mkostemp(temporary.data(), O_CLOEXEC);
  if (file < 0) return false;
  struct stat old {};
  mode_t mode = 0;
  if (stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = fchmod(file, mode) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t written = write(file, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  ok = ok && fsync(file) == 0;
  int error = errno;
  if (close(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
  if (ok) error = errno;
  unlink(temporary.c_str());
  errno = error;
  return false;
#endif
}

}  // namespace sim
