#include "files/user_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <type_traits>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace quorvin::files {
namespace {

// At most this much of the file's own name goes into its temporary's: a name of 255 bytes still gets one.
constexpr std::size_t kStemBytes = 32;

// The result can be opened or joined again: "a/b" gives "a", a bare "b" gives ".", and "/b" gives
// "/", since an empty string would name no folder.
std::string Folder(const std::string& file) {
#if defined(_WIN32)
  const std::size_t slash = file.find_last_of("\\/");
#else
  const std::size_t slash = file.find_last_of('/');
#endif
  if (slash == std::string::npos) return ".";
  return slash == 0 ? file.substr(0, 1) : file.substr(0, slash);
}

std::string BaseName(const std::string& file) {
#if defined(_WIN32)
  const std::size_t slash = file.find_last_of("\\/");
#else
  const std::size_t slash = file.find_last_of('/');
#endif
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// The start of a name, cut at a character boundary of UTF-8.
std::string Stem(const std::string& name) {
  if (name.size() <= kStemBytes) return name;
  // name[end] is the first byte dropped. While it is a continuation byte the cut lies inside a
  // character, so the cut moves back: with a two-byte character at bytes 31 and 32, end goes from
  // 32 to 31 and the whole character is left out.
  std::size_t end = kStemBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// The root already ends in its slash, so "/" and "a" give "/a" and not "//a".
std::string Joined(const std::string& folder, const std::string& name) {
#if defined(_WIN32)
  return folder + "\\" + name;
#else
  return (folder == "/" ? "" : folder) + "/" + name;
#endif
}

}  // namespace

std::string ErrorText(int error) {
  return std::strerror(error);
}

std::string RandomName(std::size_t length) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  std::string name;
  for (std::size_t i = 0; i < length; ++i) name += kDigits[random() % 36];
  return name;
}

// Put runs only on a destination that Examine has accepted, and either of them fills in the
// reason.
bool WriteUserFile(const std::string& path, const void* data, std::size_t size, std::string& reason) {
  Destination destination;
  return Examine(path, destination, reason) && Put(destination, data, size, reason);
}

#if !defined(_WIN32)

namespace {

// All `size` bytes through `step`, which writes from byte `done` on and answers as write(2) does: short
// writes go on, an interruption is tried again, a write of nothing fails with EIO.
template <typename Step>
bool WriteEvery(std::size_t size, Step step) {
  std::size_t done = 0;
  // With size 0 the loop makes no call and succeeds, so writing an empty file is no error.
  while (done < size) {
    const ssize_t written = step(done);
    // `done` stays as it was, so the same bytes are offered again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A call that returns 0 sets no errno, so without this the caller would report a stale
      // error.
      if (written == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// pwrite takes its offset from `at` and `done`, so the descriptor's own position does not matter.
// It needs a file that can seek, which is why devices go through WriteStream.
bool WriteAll(int descriptor, const void* data, std::size_t size, off_t at) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return WriteEvery(size, [&](std::size_t done) {
    return pwrite(descriptor, bytes + done, size - done, at + static_cast<off_t>(done));
  });
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "it is a socket";
  if (S_ISBLK(mode)) return "it is a block device";
  return "it is not a regular file";
}

// The umask can be read only by replacing it, so it is set to 0 and put back at once. A mask of
// 022 gives mode 0644.
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Room for `size` bytes in the open file, reserved without changing what it holds; false with errno ENOSPC
// when there is none. Where the file system cannot reserve, its free space is compared instead.
bool Reserve(int descriptor, std::size_t size) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return false;
#if defined(__linux__)
  // KEEP_SIZE reserves blocks but leaves the file's length alone, so a failure later on does not
  // show as a file grown with zeros. A size of 0 is rejected by the call and falls through to the
  // comparison below, which it passes.
  if (fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return true;
  // An exhausted quota is reported as a full disk, so callers have one error to deal with. Other
  // errors mean that the reservation itself did not work, and the free space decides.
  if (errno == ENOSPC || errno == EDQUOT) {
    errno = ENOSPC;
    return false;
  }
#endif
  struct statvfs space {};
  if (fstatvfs(descriptor, &space) != 0) return true;  // nothing to compare with: the write will tell
  // Root may also use the blocks that the file system holds back from other users.
  const uint64_t free_bytes =
      static_cast<uint64_t>(geteuid() == 0 ? space.f_bfree : space.f_bavail) * space.f_frsize;
  // The file's present bytes are overwritten and so count as room: with 1000 bytes free, a file of
  // 5000 bytes can take 6000 but not 6001.
  if (free_bytes + static_cast<uint64_t>(status.st_size) < size) {
    errno = ENOSPC;
    return false;
  }
  return true;
}

// Returns false so that callers can return the call itself. The error comes in by value and errno
// is set last, because making the text may change errno.
bool Fail(std::string& reason, int error) {
  reason = ErrorText(error);
  errno = error;
  return false;
}

bool Refuse(std::string& reason, const std::string& text, int error) {
  reason = text;
  errno = error;
  return false;
}

// A character device may have no offsets, so this uses plain write, which goes on from wherever
// the last piece ended.
bool WriteStream(int descriptor, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return WriteEvery(size, [&](std::size_t done) { return write(descriptor, bytes + done, size - done); });
}

// Writes through an open file of the destination: a device as it stands, a file with several names in place.
bool WriteInPlace(const Destination& destination, const void* data, std::size_t size, std::string& reason) {
  const bool regular = destination.kind == Destination::Kind::kLinkedFile;
  // O_NOFOLLOW makes the open fail if a symbolic link has taken the name since Examine resolved
  // it, and O_NONBLOCK keeps it from hanging on a FIFO put there meanwhile. O_TRUNC is left out on
  // purpose: the old content must survive until Reserve has found room.
  const int descriptor =
      open(destination.name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return Fail(reason, errno);
  struct stat status {};
  const int flags = fcntl(descriptor, F_GETFL);
  // Once the file is open, blocking mode is restored, or a slow device would fail the write with
  // EAGAIN.
  bool ok =
      fstat(descriptor, &status) == 0 && flags != -1 && fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0;
  // The kind is checked again on the descriptor, because the name may have come to stand for
  // something else since Examine looked.
  if (ok && (regular ? !S_ISREG(status.st_mode) : !S_ISCHR(status.st_mode))) {
    close(descriptor);
    return Refuse(reason, "it changed while it was opened", EAGAIN);
  }
  if (regular) {
    // The order matters. Room is reserved before the first old byte is overwritten, and the file
    // is cut to length only after the write, so that 3000 bytes over an old 5000 leave no tail.
    // The sync comes last to cover both.
    ok = ok && Reserve(descriptor, size) && WriteAll(descriptor, data, size, 0) &&
         ftruncate(descriptor, static_cast<off_t>(size)) == 0 && fsync(descriptor) == 0;
  } else {
    ok = ok && WriteStream(descriptor, data, size);
  }
  // Saved before close, which may overwrite errno. A failing close counts as the error only when
  // all went well before it.
  const int error = errno;
  if (close(descriptor) != 0 && ok) return Fail(reason, errno);
  return ok || Fail(reason, error);
}

}  // namespace

// Follows links as Examine does, up to 40 of them, but has no way to fail: where a link cannot be
// read or the limit is reached, the name found so far is the answer.
std::string FinalName(const std::string& path) {
  std::string name = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (lstat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return name;
    std::vector<char> link(4096);
    const ssize_t length = readlink(name.c_str(), link.data(), link.size());
    // readlink cuts a long target without saying so, so a result that fills the whole buffer is
    // treated as unreadable.
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) return name;
    const std::string to(link.data(), static_cast<std::size_t>(length));
    // A relative target counts from the folder of the link, not from the current one: /a/b
    // pointing to c gives /a/c.
    name = to.front() == '/' ? to : Joined(Folder(name), to);
  }
  return name;
}

bool Examine(const std::string& path, Destination& destination, std::string& reason) {
  destination = Destination{path, path, Destination::Kind::kNew};
  if (path.empty()) return Refuse(reason, "the name is empty", ENOENT);
  // Followed by hand, so that a link to a name that does not exist yet makes that name.
  std::string name = path;
  struct stat status {};
  bool exists = false;
  for (int depth = 0;; ++depth) {
    if (lstat(name.c_str(), &status) != 0) {
      // ENOENT means that the name is free, or that a folder on the way is missing; the folder
      // check below tells the two apart.
      if (errno != ENOENT) return Fail(reason, errno);
      break;
    }
    if (!S_ISLNK(status.st_mode)) {
      exists = true;
      break;
    }
    if (depth == 40) return Fail(reason, ELOOP);
    std::vector<char> link(4096);
    const ssize_t length = readlink(name.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) return Fail(reason, errno);
    const std::string to(link.data(), static_cast<std::size_t>(length));
    name = to.front() == '/' ? to : Joined(Folder(name), to);
  }
  // The name behind the links is kept, so that the rename in Put replaces the file and leaves the
  // links standing.
  destination.name = name;
  const std::string folder = Folder(name);
  if (!exists) {
    struct stat folder_status {};
    if (stat(folder.c_str(), &folder_status) != 0) {
      if (errno == ENOENT) return Refuse(reason, "there is no folder " + folder, ENOENT);
      return Fail(reason, errno);
    }
    if (!S_ISDIR(folder_status.st_mode)) return Refuse(reason, folder + " is not a folder", ENOTDIR);
  } else if (S_ISCHR(status.st_mode)) {
    destination.kind = Destination::Kind::kDevice;
  } else if (!S_ISREG(status.st_mode)) {
    return Refuse(reason, KindOf(status.st_mode), S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  } else {
    // Renaming over a file with several names would detach this name from the others, so such a
    // file gets a kind of its own and is rewritten in place.
    destination.kind = status.st_nlink > 1 ? Destination::Kind::kLinkedFile : Destination::Kind::kFile;
  }
  // The file itself must be writable, and for a new name or a replaced file its folder too: checked now, so
  // that a refusal comes before anything else is done.
  if (exists && access(name.c_str(), W_OK) != 0) return Fail(reason, errno);
  // The other two kinds are written through the open file and make no new entry in the folder, so
  // its permissions do not matter to them.
  if ((destination.kind == Destination::Kind::kNew || destination.kind == Destination::Kind::kFile) &&
      access(folder.c_str(), W_OK | X_OK) != 0)
    return Fail(reason, errno);
  return true;
}

bool Put(const Destination& destination, const void* data, std::size_t size, std::string& reason) {
  if (destination.kind == Destination::Kind::kDevice || destination.kind == Destination::Kind::kLinkedFile)
    return WriteInPlace(destination, data, size, reason);

  const std::string& name = destination.name;
  const std::string folder = Folder(name);
  // The temporary lies in the same folder because a rename cannot cross file systems. mkostemp
  // fills in the six X's, so its name has at most 32 + 9 + 6 = 47 bytes.
  std::string temporary = Joined(folder, Stem(BaseName(name)) + ".partial-XXXXXX");
  const int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return Fail(reason, errno);
  struct stat old {};
  bool ok = true;
  if (stat(name.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // The owner is set before the mode, because a change of owner can clear the set-user-ID and
    // set-group-ID bits that fchmod then restores.
    if (fchown(descriptor, old.st_uid, old.st_gid) != 0) {
      // Only root may give a file away; a user's own file keeps its owner in any case.
    }
    ok = fchmod(descriptor, old.st_mode & 07777) == 0;
  } else {
    // mkostemp makes the file readable and writable by its owner alone, so a new file needs its
    // ordinary mode set here.
    ok = fchmod(descriptor, NewFileMode()) == 0;
  }
  // The data must be on disk before the rename, or a crash could leave the name on an incomplete
  // file.
  ok = ok && WriteAll(descriptor, data, size, 0) && fsync(descriptor) == 0;
  int error = errno;
  if (close(descriptor) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // The rename swaps the file in one step: whoever opens the name gets the old content or the new,
  // not a mixture.
  if (ok && rename(temporary.c_str(), name.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  // Up to here only the temporary was written, so removing it leaves the old file as it was.
  if (!ok) {
    unlink(temporary.c_str());
    return Fail(reason, error);
  }
  const int folder_descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_descriptor >= 0) {
    fsync(folder_descriptor);  // the rename itself on disk; a folder that cannot be synced is no failure
    close(folder_descriptor);
  }
  return true;
}

#else  // Windows

namespace {

bool Refuse(std::string& reason, const std::string& text, int error) {
  reason = text;
  errno = error;
  return false;
}

// Takes a Windows error code and gives errno the nearest equivalent, with EIO for whatever has
// none, so that callers can test errno alike on both systems.
bool Fail(std::string& reason, DWORD error) {
  errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
          : error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ENOSPC
          : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
              ? EACCES
              : EIO;
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    reason = "it is in use by another program";
    return false;
  }
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function stores the address of its own buffer through this argument,
  // hence the cast, and LocalFree must release it. The pointer stays null when Windows has no text
  // for the code.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  reason = text != nullptr ? Utf8(text) : "Windows error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  // System messages end in a full stop and a line break, which would spoil a reason placed inside
  // a longer sentence.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
    reason.pop_back();
  return false;
}

bool WriteAll(HANDLE file, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    DWORD written = 0;
    // WriteFile counts in 32 bits, so large data goes out in pieces of at most 1 GiB: 3 GiB takes
    // at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    if (!WriteFile(file, bytes + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

}  // namespace

std::string FinalName(const std::string& path) {
  return path;
}

bool Examine(const std::string& path, Destination& destination, std::string& reason) {
  destination = Destination{path, path, Destination::Kind::kNew};
  if (path.empty()) return Refuse(reason, "the name is empty", ENOENT);
  const std::wstring wide = Wide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return Fail(reason, error);
    const std::string folder = Folder(path);
    const DWORD folder_attributes = GetFileAttributesW(Wide(folder).c_str());
    if (folder_attributes == INVALID_FILE_ATTRIBUTES || (folder_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return Refuse(reason, "there is no folder " + folder, ENOENT);
    // The kind is still kNew from the assignment at the top.
    return true;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Refuse(reason, "it is a folder", EISDIR);
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return Refuse(reason, "it is read-only", EACCES);
  // Opened as a replacement will need it: a program that holds it without sharing shows here.
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(reason, GetLastError());
  BY_HANDLE_FILE_INFORMATION information{};
  // When the query fails, the file is taken to have a single name and will be replaced by
  // renaming.
  const bool linked = GetFileInformationByHandle(file, &information) && information.nNumberOfLinks > 1;
  CloseHandle(file);
  destination.kind = linked ? Destination::Kind::kLinkedFile : Destination::Kind::kFile;
  return true;
}

bool Put(const Destination& destination, const void* data, std::size_t size, std::string& reason) {
  const std::wstring target = Wide(destination.name);
  if (destination.kind == Destination::Kind::kLinkedFile || destination.kind == Destination::Kind::kDevice) {
    const HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(reason, GetLastError());
    // SetEndOfFile cuts at the current position, which WriteAll has left just behind the last byte
    // written, so it must follow the write; it removes the tail of a longer old file.
    const bool ok = WriteAll(file, data, size) && SetEndOfFile(file) && FlushFileBuffers(file);
    const DWORD error = GetLastError();
    CloseHandle(file);
    return ok || Fail(reason, error);
  }
  const std::string stem = Joined(Folder(destination.name), Stem(BaseName(destination.name)) + ".partial-");
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  // CREATE_NEW refuses a name that exists, so no other file is overwritten. Just that refusal
  // leads to another random name, up to 16 times; a different error ends the attempt at once.
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = Wide(stem + RandomName(8));
    file =
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      return Fail(reason, GetLastError());
  }
  if (file == INVALID_HANDLE_VALUE) return Refuse(reason, "no free temporary name", EEXIST);
  bool ok = WriteAll(file, data, size) && FlushFileBuffers(file);
  DWORD error = GetLastError();
  // The handle shares nothing, so it must be closed before the file can be moved.
  CloseHandle(file);
  if (ok &&
      !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    error = GetLastError();
  }
  if (!ok) {
    DeleteFileW(temporary.c_str());
    return Fail(reason, error);
  }
  return true;
}

#endif

#if defined(_WIN32)
// The first call measures and the second fills. The length is passed explicitly, so no terminating
// zero is counted, and empty text returns early because the API rejects a length of 0.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr,
                      nullptr);
  return narrow;
}
#endif

std::size_t RemoveLeftovers(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string name = FinalName(path);
  // What Put names its temporary: the stem, ".partial-" and 6 (mkostemp) or 8 (Windows) random characters.
#if defined(_WIN32)
  const fs::path folder(Wide(Folder(name)));
  const std::wstring prefix = Wide(Stem(BaseName(name)) + ".partial-");
#else
  const fs::path folder(Folder(name));
  const std::string prefix = Stem(BaseName(name)) + ".partial-";
#endif
  std::size_t removed = 0;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const auto file = entry.path().filename().native();
    const std::size_t random = file.size() - std::min(file.size(), prefix.size());
    if (file.compare(0, prefix.size(), prefix) != 0 || random < 6 || random > 8 ||
        !std::all_of(file.begin() + static_cast<std::ptrdiff_t>(prefix.size()), file.end(), [](auto c) {
          const auto code = static_cast<std::make_unsigned_t<decltype(c)>>(c);
          return code < 0x80 && std::isalnum(static_cast<int>(code)) != 0;
        }))
      continue;
#if defined(_WIN32)
    if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
#else
    struct stat status {};
    if (lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid())
      continue;
#endif
    if (fs::remove(entry.path(), error)) ++removed;
  }
  return removed;
}

}  // namespace quorvin::files
