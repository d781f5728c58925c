// The virtual instrument's state file on disk: locked while a process loads, changes and saves it, written
// whole or not at all.
//
// The lock is an exclusive lock (flock on Linux, LockFileEx on Windows) on a file of its own beside the
// state, FILE.lock, which is never renamed, so that every process locks the same file whatever becomes of
// FILE. One lock at a time per process: locking another state file releases the first.
#pragma once

#include <string>

namespace sim {

// Waits for the lock of `path` and holds it until ReleaseStateLock (or the end of the process). Holding it
// already is no error. False, with errno set, when the lock file cannot be made or locked.
bool LockState(const std::string& path);
void ReleaseStateLock();
bool HoldsStateLock(const std::string& path);
// Whether another process holds the lock of `path` now (a look only: it may be free a moment later).
bool StateLockedElsewhere(const std::string& path);

// The whole file; false with errno set (ENOENT when there is none, EFBIG when it is too large for a state).
bool ReadStateFile(const std::string& path, std::string& text);

// `text` into a temporary file beside `path` (created exclusively, under an unpredictable name), flushed to
// disk and renamed over `path`; the temporary file is removed on failure. The file keeps the mode of the one
// it replaces. Anything but a regular file at `path` (a device, a FIFO, a folder) is left alone and refused.
// False with errno set.
bool WriteStateFile(const std::string& path, const std::string& text);

}  // namespace sim
