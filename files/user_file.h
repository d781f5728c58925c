// The one way a user's file is written: the tool's screenshots and the virtual instrument's state file go
// through here, and the Python package's screenshot(path) is a port of the same rules
// (python/quorvin/files.py), checked against the same table of targets (tests/support/file_targets.txt).
//
// What stands at the path decides what happens:
//   nothing                  a new file, made with the usual permissions (0666 less the umask); a dangling
//                            symbolic link makes the file it names
//   a regular file           replaced atomically: the bytes go to a temporary file made exclusively beside it
//                            under a short unpredictable name (so that names of up to 255 bytes work), which
//                            gets the old file's mode and owner, is flushed and renamed over it
//   a symbolic link          followed to the file it finally names, which is then treated as here; the link
//                            stays a link
//   a file with several      (hard links) rewritten in place, so that every name sees the new bytes: room for
//   names                    them is reserved first (a full disk leaves the file as it was), then they are
//                            written over the old ones and the file is cut to their length; it is never
//                            emptied first. A process that holds SIGINT and SIGTERM around WriteUserFile (the
//                            tool does) is never stopped half-way; a library or Python host, which cannot
//                            hold its host's signals, may leave the new bytes' first part over the old file's
//                            rest when it is stopped in the middle of the rewrite
//   a character device       written straight through (/dev/null, a printer)
//   a FIFO, a socket, a      refused, and left as it is
//   folder, a block device,
//   a loop of links
// Every failure also leaves errno set (ENOENT for a missing folder, EISDIR for a folder, EINVAL for another
// kind of file). A file or folder that cannot be written is refused with the system's reason, and the old
// file is left as it was; so is a full disk. A failure leaves no temporary file. The reasons never name the
// temporary file: the caller says "cannot write PATH: " + reason.
//
// Names are UTF-8 on every system; on Windows they reach the wide-character API.
#pragma once

#include <cstddef>
#include <string>

namespace quorvin::files {

// What stands at a user's path, found by Examine.
struct Destination {
  enum class Kind { kNew, kFile, kLinkedFile, kDevice };
  std::string given;  // the path as the user named it
  std::string name;   // the file that is written: every symbolic link followed
  Kind kind = Kind::kNew;
};

// Follows `path` to the file it finally names and checks that it can take a file: false with the reason (the
// system's own where it has one) when it cannot. Nothing is written.
bool Examine(const std::string& path, Destination& destination, std::string& reason);

// Puts `size` bytes at an examined destination as set out above; false with the reason.
bool Put(const Destination& destination, const void* data, std::size_t size, std::string& reason);

// Examine and Put.
bool WriteUserFile(const std::string& path, const void* data, std::size_t size, std::string& reason);

// Removes the temporary files that a Put of `path` left beside the file it finally names when its process was
// killed half-way (a kill -9 between the temporary's creation and its rename); only the caller's own files,
// and only while the caller holds whatever keeps other writers of `path` away (the state file's lock). How
// many it removed.
std::size_t RemoveLeftovers(const std::string& path);

// The name that `path` finally stands for, every symbolic link followed (the name itself when it is none, or
// cannot be followed).
std::string FinalName(const std::string& path);

// `length` random digits and lower-case letters (from std::random_device), for a temporary file's name that
// another process cannot guess.
std::string RandomName(std::size_t length);

// The reason for a system error number: strerror's text ("No space left on device").
std::string ErrorText(int error);

#if defined(_WIN32)
// Names are UTF-8 inside; the wide Windows API takes them as UTF-16.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
#endif

}  // namespace quorvin::files
