// The virtual instrument's state file on disk: locked while a process loads, changes and saves it, written
// whole or not at all.
//
// The lock is an exclusive lock (flock on Linux, LockFileEx on Windows) on a file of its own beside the
// state, FILE.lock, which is never renamed, so that every process locks the same file whatever becomes of
// FILE. FILE is the file the state's name finally stands for (symbolic links followed), so that runs that
// name one state through different links take turns. The holder writes its process id into the lock file.
// One lock at a time per process: locking another state file releases the first.
#pragma once

#include <charconv>
#include <cstdint>
#include <istream>
#include <string>
#include <system_error>

namespace sim {

// The saved state's text: a signature line, the state's lines, and an end line, so that a file cut anywhere
// (at a line's end too) is refused like any other that is not a saved state. Files of the first version,
// written without the end line, still load. The body is the state's lines alone.
std::string StateFileText(const std::string& body);
// The body of a saved state's text; false when the text is not a whole saved state.
bool StateBody(const std::string& text, std::string& body);

// An unsigned number of a state's line: decimal digits alone, no sign, within T's range; false otherwise.
template <typename T>
bool ReadUnsigned(std::istream& in, T& value) {
  std::string word;
  if (!(in >> word) || word.find_first_not_of("0123456789") != std::string::npos) return false;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size();
}

// Waits for the lock of `path` and holds it until ReleaseStateLock (or the end of the process). Holding it
// already is no error. False, with errno set, when the lock file cannot be made or locked.
bool LockState(const std::string& path);
// The lock without waiting: kLocked (held by this process now), kBusy (another holds it: `holder` its process
// id, 0 when unknown) or kFailed (errno set: ELOOP for a lock file that is a symbolic link, EINVAL for one
// that is not a regular file).
enum class TryResult { kLocked, kBusy, kFailed };
TryResult TryLockState(const std::string& path, uint32_t& holder);
// The lock file of `path`'s state: FILE.lock, or for a name too long for that, the name's first 200 bytes,
// a hash of the whole name and ".lock".
std::string LockFileName(const std::string& path);
void ReleaseStateLock();
bool HoldsStateLock(const std::string& path);

// The whole file; false with errno set (ENOENT when there is none, EFBIG when it is too large for a state).
bool ReadStateFile(const std::string& path, std::string& text);

// `text` to `path` the one way a user's file is written (files/user_file.h: a temporary file beside it,
// flushed and renamed over it, mode and owner kept, a symlink followed, a file with several names rewritten
// in place). Anything but a regular file at `path` (a device, a FIFO, a folder) is left alone and refused.
// False with errno set.
bool WriteStateFile(const std::string& path, const std::string& text);

}  // namespace sim
