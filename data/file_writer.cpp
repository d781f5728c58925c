#include "data/file_writer.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

namespace quorvin {
namespace {

#if defined(_WIN32)

FileHandle Create(void* /*context*/, const char* file_name) {
  const HANDLE file = CreateFileA(file_name, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(file);
}

bool Write(void* /*context*/, FileHandle file, const void* data, uint32_t length) {
  DWORD written = 0;
  return WriteFile(reinterpret_cast<HANDLE>(file), data, length, &written, nullptr) != 0 && written == length;
}

bool Close(void* /*context*/, FileHandle file) {
  return CloseHandle(reinterpret_cast<HANDLE>(file)) != 0;
}

#else

// Like a Windows handle made with default security, the descriptor is not inherited by programs the caller
// starts later. A library must neither hang nor kill its host: the name is opened without blocking (a FIFO
// without a reader would wait for one for ever), and a FIFO or a socket is refused once opened, before
// anything is written (a reader that goes away would raise SIGPIPE). A regular file is then truncated, as
// O_TRUNC would have done; every other file is written as it stands.
FileHandle Create(void* /*context*/, const char* file_name) {
  const int file = ::open(file_name, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (file < 0) return kNoFile;
  struct stat status {};
  const int flags = ::fcntl(file, F_GETFL);
  const bool usable = ::fstat(file, &status) == 0 && !S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode) &&
                      (!S_ISREG(status.st_mode) || ::ftruncate(file, 0) == 0) && flags != -1 &&
                      ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK) == 0;
  if (!usable) {
    ::close(file);
    return kNoFile;
  }
  return static_cast<FileHandle>(file);
}

// SIGPIPE is held back in the calling thread for the write, and one that the write raised is taken back, so
// that the host's own handling of SIGPIPE never sees it.
bool Write(void* /*context*/, FileHandle file, const void* data, uint32_t length) {
  sigset_t pipe_signal, before, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = ::write(static_cast<int>(file), data, length);
  if (written < 0 && errno == EPIPE && !already_pending) {
    const timespec no_wait{};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return written >= 0 && static_cast<uint64_t>(written) == length;
}

bool Close(void* /*context*/, FileHandle file) {
  return ::close(static_cast<int>(file)) == 0;
}

#endif

}  // namespace

FileWriter SystemFileWriter() {
  return {&Create, &Write, &Close, nullptr};
}

}  // namespace quorvin
