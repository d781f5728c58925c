// The file seam: the three file operations that the screen capture needs, as a table.
//
// The library writes exactly one kind of file, the screen-capture bitmap, and writes it as: create (or
// truncate) the named file for writing, one write of the whole image, close. SystemFileWriter() binds the
// table to the operating system:
//   Windows  CreateFileA(name, GENERIC_WRITE, FILE_SHARE_WRITE, default security, CREATE_ALWAYS,
//            FILE_ATTRIBUTE_NORMAL, no template), one WriteFile, CloseHandle
//   Linux    open(name, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666), a FIFO or socket refused, a
//            regular file truncated, one write with SIGPIPE held back, close
// Tests bind it to a recording writer of their own. The table holds no state; `context` is handed back to
// every function unchanged (the system writer has none).
#pragma once

#include <cstdint>

namespace quorvin {

// An open file: a Windows HANDLE or a POSIX file descriptor, widened to a pointer-sized integer.
using FileHandle = intptr_t;
// What `create` gives when the file cannot be created (INVALID_HANDLE_VALUE and -1 alike).
inline constexpr FileHandle kNoFile = -1;

struct FileWriter {
  // Creates `file_name`, or truncates it to zero length when it exists, for writing; kNoFile on failure.
  FileHandle (*create)(void* context, const char* file_name);
  // One write of `length` bytes from `data`; true only when all `length` bytes were written.
  bool (*write)(void* context, FileHandle file, const void* data, uint32_t length);
  // Closes the file; false when the system reports that it could not.
  bool (*close)(void* context, FileHandle file);
  void* context;
};

FileWriter SystemFileWriter();

}  // namespace quorvin
