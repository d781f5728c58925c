#include "data/file_writer.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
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
// starts later.
FileHandle Create(void* /*context*/, const char* file_name) {
  const int file = ::open(file_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return file < 0 ? kNoFile : static_cast<FileHandle>(file);
}

bool Write(void* /*context*/, FileHandle file, const void* data, uint32_t length) {
  const ssize_t written = ::write(static_cast<int>(file), data, length);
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
