#include "devices/virtual/state_file.h"

#include <cstdlib>
#include <cstring>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "files/user_file.h"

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

// 64 MiB, or 67,108,864 bytes: a file of exactly that size is still read, one byte more fails with
// EFBIG.
constexpr std::size_t kLargestState = 64u << 20;

// The path is empty while no lock is held, and file is then the invalid handle; the mutex guards
// both.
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

// The caller holds held.mutex. With nothing held, this changes nothing.
void ReleaseLocked(HeldLock& held) {
#if defined(_WIN32)
  if (held.file != INVALID_HANDLE_VALUE) CloseHandle(held.file);  // closing releases the lock
  held.file = INVALID_HANDLE_VALUE;
#else
  // The flock belongs to the open file description; O_CLOEXEC at the open keeps a program started
  // by exec from inheriting it and holding the lock on.
  if (held.file >= 0) close(held.file);
  held.file = -1;
#endif
  held.path.clear();
}

#if defined(_WIN32)
// Folds Windows codes into errno, which callers read on both platforms. It must run before another
// Windows call replaces the last error.
void SetErrnoFromWindows() {
  const DWORD error = GetLastError();
  errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND     ? ENOENT
          : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
          : error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL      ? ENOSPC
                                                                             : EIO;
}
#endif

#if defined(_WIN32)
using quorvin::files::Wide;
#endif

// The holder's process id, as it wrote it into the lock file; 0 when there is none.
#if defined(_WIN32)
uint32_t HolderOf(HANDLE file) {
  char text[16] = {};
  DWORD got = 0;
  OVERLAPPED at{};
  at.Offset = 16;  // the process id stands after the locked byte range
  if (!ReadFile(file, text, sizeof text - 1, &got, &at)) return 0;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}
void WriteHolder(HANDLE file) {
  char text[16] = {};
  const int length =
      std::snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
  DWORD written = 0;
  OVERLAPPED at{};
  at.Offset = 16;
  // The file is not shortened first: 77 written over 12345 leaves "77", a newline and "45", and
  // strtoul stops at the newline.
  WriteFile(file, text, static_cast<DWORD>(length), &written, &at);
}
#else
uint32_t HolderOf(int file) {
  char text[16] = {};
  if (pread(file, text, sizeof text - 1, 0) <= 0) return 0;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}
void WriteHolder(int file) {
  char text[16] = {};
  const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  // Truncating first removes the digits of a longer old id; a process reading between the two
  // calls gets nothing and reports holder 0.
  if (ftruncate(file, 0) == 0 && pwrite(file, text, static_cast<std::size_t>(length), 0) == length) {
    // the waiting process shows it; without it, it shows none
  }
}
#endif

TryResult Lock(const std::string& path, bool wait, uint32_t& holder) {
  holder = 0;
  HeldLock& held = Held();
  std::lock_guard<std::mutex> guard(held.mutex);
  if (held.path == path) return TryResult::kLocked;
  // Letting go before asking for the next lock means that a process never waits for one while
  // holding another, so two processes swapping files cannot block each other.
  ReleaseLocked(held);
  const std::string lock_name = LockFileName(path);
#if defined(_WIN32)
  const HANDLE file = CreateFileW(Wide(lock_name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetErrnoFromWindows();
    return TryResult::kFailed;
  }
  OVERLAPPED whole{};
  // Windows keeps other handles from reading a locked range, so just byte 0 is locked and the id
  // at offset 16 stays readable.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0, 1, 0, &whole)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      holder = HolderOf(file);
      CloseHandle(file);
      return TryResult::kBusy;
    }
    SetErrnoFromWindows();
    CloseHandle(file);
    return TryResult::kFailed;
  }
#else
  // Not through a symbolic link, and not a FIFO or a device: only a plain file of our own naming.
  const int file = open(lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (file < 0) return TryResult::kFailed;
  struct stat status {};
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(file);
    errno = EINVAL;
    return TryResult::kFailed;
  }
  int result = 0;
  while ((result = flock(file, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    // HolderOf and close may change errno, so it is kept for the caller.
    const int error = errno;
    if (error == EWOULDBLOCK) holder = HolderOf(file);
    close(file);
    errno = error;
    return error == EWOULDBLOCK ? TryResult::kBusy : TryResult::kFailed;
  }
#endif
  WriteHolder(file);
  held.file = file;
  held.path = path;
  return TryResult::kLocked;
}

}  // namespace

// Builds on the name that FinalName gives, in the same folder. The last component is held to 255
// bytes: one of 250 bytes still gets plain .lock, one of 251 gets the shortened form of at most
// 200 + 22 = 222 bytes.
std::string LockFileName(const std::string& path) {
  const std::string name = quorvin::files::FinalName(path);
  const std::size_t slash = name.find_last_of(
#if defined(_WIN32)
      "\\/"
#else
      "/"
#endif
  );
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (name.size() - base + 5 <= 255) return name + ".lock";
  // A name too long for ".lock" on top: its first 200 bytes and a hash of the whole name (FNV-1a).
  uint64_t hash = 14695981039346656037ull;
  for (const char c : name.substr(base)) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "-%016llx.lock", static_cast<unsigned long long>(hash));
  // Stepping back over UTF-8 continuation bytes keeps a character from being cut in half, so the
  // prefix can be a little shorter than 200 bytes.
  std::size_t end = base + 200;
  while (end > base && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end) + suffix;
}

bool LockState(const std::string& path) {
  uint32_t holder = 0;
  return Lock(path, true, holder) == TryResult::kLocked;
}

TryResult TryLockState(const std::string& path, uint32_t& holder) {
  return Lock(path, false, holder);
}

void ReleaseStateLock() {
  HeldLock& held = Held();
  std::lock_guard<std::mutex> guard(held.mutex);
  ReleaseLocked(held);
}

bool HoldsStateLock(const std::string& path) {
  HeldLock& held = Held();
  std::lock_guard<std::mutex> guard(held.mutex);
  return held.path == path;
}

namespace {

constexpr std::string_view kSignature = "quorvin-virtual-instrument 2\n";
constexpr std::string_view kFirstSignature = "quorvin-virtual-instrument 1\n";
constexpr std::string_view kEnd = "end\n";

bool StartsWith(const std::string& text, std::string_view start) {
  return text.compare(0, start.size(), start) == 0;
}

}  // namespace

std::string StateFileText(const std::string& body) {
  return std::string(kSignature) + body + std::string(kEnd);
}

bool StateBody(const std::string& text, std::string& body) {
  if (StartsWith(text, kFirstSignature)) {
    body = text.substr(kFirstSignature.size());
    return true;
  }
  // The end line is the last: after a line break (or the signature's), and nothing after it.
  if (!StartsWith(text, kSignature) || text.size() < kSignature.size() + kEnd.size() ||
      text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
    return false;
  body = text.substr(kSignature.size(), text.size() - kSignature.size() - kEnd.size());
  return body.empty() || body.back() == '\n';
}

bool ReadStateFile(const std::string& path, std::string& text) {
#if defined(_WIN32)
  std::FILE* file = _wfopen(Wide(path).c_str(), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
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
  // fclose may overwrite the errno of a failed read.
  const int error = errno;
  std::fclose(file);
  errno = error;
  return !failed;
}

bool WriteStateFile(const std::string& path, const std::string& text) {
  quorvin::files::Destination destination;
  std::string reason;
  if (!quorvin::files::Examine(path, destination, reason)) return false;
  if (destination.kind == quorvin::files::Destination::Kind::kDevice) {
    errno = EINVAL;  // a state is read back from the same name: never written to a device
    return false;
  }
  return quorvin::files::Put(destination, text.data(), text.size(), reason);
}

}  // namespace sim
