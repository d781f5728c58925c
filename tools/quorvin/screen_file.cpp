/*
 * Has the library write the instrument's screen to a temporary file, checks that the whole image
 * arrived, and returns it or puts it at a target as BMP or PNG. SaveScreen picks the format from
 * the target's name and passes on to the platform's routine. Both routines normally build the
 * image in a file beside the target and move it into place last, so a failed capture leaves an
 * existing file as it was. On POSIX, devices and files with several names are written through an
 * open descriptor instead. Every refusal is thrown as a Failure.
 */
#include "tools/quorvin/screen_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "tools/quorvin/operations.h"
#include "tools/quorvin/png.h"
#include "tools/quorvin/signals.h"
#include "tools/quorvin/text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace tool {
namespace {

// Being noreturn, it can end a function that returns a value, as in FinalName, without a return
// statement after it.
[[noreturn]] void CannotWrite(const std::string& target, const std::string& reason) {
  throw Failure("cannot write " + target + ": " + reason);
}

[[noreturn]] void CaptureFailed(const Session& session) {
  throw Failure("ZRScreenShoot could not read the screen of " + Slot(session));
}

std::string Folder(const std::string& file) {
  const std::size_t slash = file.find_last_of(
#if defined(_WIN32)
      "\\/"
#else
      "/"
#endif
  );
  // A bare name lies in the current folder, and "/shot.bmp" in "/", which must keep its slash:
  // "shot.bmp" gives ".", "/tmp/shot.bmp" gives "/tmp".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? file.substr(0, 1) : file.substr(0, slash);
}

// The result serves only as the stem of a temporary name, so cutting at a backslash on POSIX too
// does not alter the target.
[[maybe_unused]] std::string BaseName(const std::string& file) {
  const std::size_t slash = file.find_last_of("\\/");
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

[[maybe_unused]] std::string RandomSuffix() {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  std::string suffix;
  // Twelve characters out of 36 give about 4.7e18 names. A clash is still possible in principle,
  // so the callers create the file with CREATE_NEW.
  for (int i = 0; i < 12; ++i) suffix += kDigits[random() % 36];
  return suffix;
}

// The bytes that go to the target: the BMP as the library wrote it, or its PNG.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& bitmap, bool png) {
  return png ? BitmapToPng(bitmap.data(), bitmap.size()) : bitmap;
}

#if !defined(_WIN32)

// An open file that is closed, and with a name removed, unless it is released.
class TemporaryFile {
 public:
  // mkstemp: O_EXCL, mode 0600, an unpredictable name; fails with errno.
  explicit TemporaryFile(const std::string& folder, const std::string& stem) {
    std::string pattern = (folder == "/" ? "" : folder) + "/" + stem + ".partial-XXXXXX";
    // mkostemp replaces the X's in `pattern` itself, so the string holds the real name afterwards.
    // O_CLOEXEC keeps the descriptor out of programs the process may start.
    descriptor_ = mkostemp(pattern.data(), O_CLOEXEC);
    // Set only on success, so that the destructor never unlinks a name that this object did not
    // create.
    if (descriptor_ >= 0) name_ = pattern;
  }
  ~TemporaryFile() {
    if (descriptor_ >= 0) close(descriptor_);
    if (!name_.empty()) unlink(name_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool ok() const { return descriptor_ >= 0; }
  int descriptor() const { return descriptor_; }
  const std::string& name() const { return name_; }
  // The name now belongs to the file put in place.
  void Keep() { name_.clear(); }

 private:
  int descriptor_ = -1;
  std::string name_;
};

// Continues after a short write from the byte where it stopped and retries a write that a signal
// interrupted. On failure errno holds the reason, which the callers report.
bool WriteAll(int descriptor, const std::vector<uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of zero bytes sets no errno of its own; without this the caller would report a
      // stale reason.
      if (written == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// Lets the library write the screen into `file` (already made, open at `descriptor`), then reads it back
// through the descriptor. Fails for the instrument when the library says so, and for the file when what is
// there is not the whole image.
//
// The library's result 1 stands for a screen it could not read and for a file it could not write alike. The
// file holds one marker byte before the call: a file the library never opened still holds it.
std::vector<uint8_t> CaptureInto(const Session& session, const TemporaryFile& file,
                                 const std::string& target) {
  struct statvfs space {};
  // Compares the free space with one whole image. Root may also use the reserved blocks, hence
  // f_bfree for it and f_bavail for others. If the query itself fails, the answer is "not full"
  // and the capture goes on.
  const auto full = [&space, &file] {
    return fstatvfs(file.descriptor(), &space) == 0 &&
           static_cast<uint64_t>(geteuid() == 0 ? space.f_bfree : space.f_bavail) * space.f_frsize <
               kScreenBitmapBytes;
  };
  if (full()) CannotWrite(target, SystemError(ENOSPC));
  const char marker = 'Q';
  // pwrite and pread leave the descriptor's offset alone, so it is still at the start of the file
  // after the capture.
  if (pwrite(file.descriptor(), &marker, 1, 0) != 1) CannotWrite(target, SystemError());
  const int32_t result =
      QUORVIN_EXPORT(session, ZRScreenShoot, 8, false)(session.handle(), file.name().c_str());
  struct stat ours {
  }, named{};
  if (result != 0) {
    char first = 0;
    // One byte that is still the marker means the file was never touched, so the screen was the
    // trouble. A file truncated to 0 bytes, or one that has grown, was opened, so the trouble lies
    // with writing it.
    if (fstat(file.descriptor(), &ours) == 0 && ours.st_size == 1 &&
        pread(file.descriptor(), &first, 1, 0) == 1 && first == marker)
      CaptureFailed(session);
    if (full()) CannotWrite(target, SystemError(ENOSPC));
    CannotWrite(target, "the library could not write the screen to the temporary file " + file.name());
  }
  // The library opened the file by name, while the bytes are read through the descriptor. Inode
  // and device must agree, or the two could be different files. lstat is used so that a symbolic
  // link put in the file's place is seen as itself.
  if (fstat(file.descriptor(), &ours) != 0 || lstat(file.name().c_str(), &named) != 0 ||
      ours.st_ino != named.st_ino || ours.st_dev != named.st_dev)
    CannotWrite(target, "the temporary file " + file.name() + " was replaced while the screen was written");
  if (static_cast<std::size_t>(ours.st_size) != kScreenBitmapBytes) {
    if (full()) CannotWrite(target, SystemError(ENOSPC));  // a short file in a full folder: a full disk
    CannotWrite(target, "the library wrote " + std::to_string(ours.st_size) + " of " +
                            std::to_string(kScreenBitmapBytes) + " bytes of the screen");
  }
  std::vector<uint8_t> bitmap(kScreenBitmapBytes);
  if (pread(file.descriptor(), bitmap.data(), bitmap.size(), 0) != static_cast<ssize_t>(bitmap.size()))
    CannotWrite(target, "cannot read back the temporary file: " + SystemError());
  return bitmap;
}

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the temporary names would start at the root.
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// Follows symbolic links from `target` to the name that holds the file (which need not exist yet).
std::string FinalName(const std::string& target) {
  std::string name = target;
  // The bound ends a loop of links that point at each other, which is then reported as ELOOP.
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    // A name that cannot be examined is returned as well: it may be a file still to be made, and
    // SaveScreenPosix reports other errors from its own stat.
    if (lstat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return name;
    std::vector<char> link(4096);
    const ssize_t length = readlink(name.c_str(), link.data(), link.size());
    // readlink does not say when it cuts a name short, so a completely filled buffer is treated as
    // a failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size())
      CannotWrite(target, "cannot read the symbolic link " + name + ": " + SystemError());
    const std::string to(link.data(), static_cast<std::size_t>(length));
    // A relative link counts from the folder that holds it: /a/shot.bmp pointing to ../b/x.bmp
    // becomes /a/../b/x.bmp.
    name = to.front() == '/' ? to : Folder(name) + "/" + to;
  }
  CannotWrite(target, SystemError(ELOOP));
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

mode_t NewFileMode() {
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 a new
  // file gets mode 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Writes `bytes` through an open descriptor of the target (a device, or a file with several names).
void WriteThrough(int descriptor, const std::string& target, const std::vector<uint8_t>& bytes,
                  bool regular) {
  // Takes over the descriptor and closes it on success and failure alike. Only a regular file is
  // truncated and synced; a character device gets just the bytes. The truncation discards the old
  // content, so the image must be complete before this call.
  if ((regular && ftruncate(descriptor, 0) != 0) || !WriteAll(descriptor, bytes) ||
      (regular && fsync(descriptor) != 0)) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    close(descriptor);
    CannotWrite(target, SystemError(error));
  }
  if (close(descriptor) != 0) CannotWrite(target, SystemError());
}

// Refuses what it can before the screen is read, then takes one of two routes. A character device
// or a file with several hard links is opened and written in place; anything else is built in a
// temporary file and renamed over the target.
SavedScreen SaveScreenPosix(const Session& session, const std::string& target, bool png) {
  // rename would replace a symbolic link rather than the file it leads to, so the links are
  // resolved first.
  const std::string name = FinalName(target);
  struct stat status {};
  const bool exists = stat(name.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) CannotWrite(target, SystemError());
  const std::string folder = Folder(name);
  if (!exists) {
    struct stat folder_status {};
    if (stat(folder.c_str(), &folder_status) != 0)
      CannotWrite(target, errno == ENOENT ? "there is no folder " + folder : SystemError());
    if (!S_ISDIR(folder_status.st_mode)) CannotWrite(target, folder + " is not a folder");
  } else if (!S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode)) {
    CannotWrite(target, std::string("it is ") + KindOf(status.st_mode) +
                            "; the screen goes only to a file or a character device");
  }

  // Renaming over a device would replace its node with a plain file, and over one of several hard
  // links would part that name from the others.
  if (exists && (S_ISCHR(status.st_mode) || status.st_nlink > 1)) {
    // Opened before the capture, so that a refusal comes first and names the system's reason.
    const int descriptor = open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) CannotWrite(target, SystemError());
    // Back to blocking writes, since WriteAll treats EAGAIN as a failure.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    struct stat opened {};
    // The kind of file was decided from the earlier stat, so the opened file must be the same one
    // before anything is written to it.
    if (fstat(descriptor, &opened) != 0 || opened.st_ino != status.st_ino || opened.st_dev != status.st_dev) {
      close(descriptor);
      CannotWrite(target, "it changed while it was opened");
    }
    std::vector<uint8_t> bytes;
    try {
      const TemporaryFile capture(TemporaryFolder(), "quorvin-screen");
      if (!capture.ok()) {
        // Building the message calls other functions, which may change errno.
        const int error = errno;
        CannotWrite(target,
                    "cannot make a temporary file in " + TemporaryFolder() + ": " + SystemError(error));
      }
      const TemporaryFileGuard guard(capture.name());
      bytes = Encode(CaptureInto(session, capture, target), png);
    } catch (...) {
      // The descriptor is a plain int that no destructor closes, so it is closed here before the
      // exception goes on.
      close(descriptor);
      throw;
    }
    WriteThrough(descriptor, target, bytes, S_ISREG(status.st_mode));
    return {png, bytes.size()};
  }

  // rename asks for write permission on the folder only; without this test a read-only file would
  // be replaced.
  if (exists && access(name.c_str(), W_OK) != 0) CannotWrite(target, SystemError());
  // Made in the target's own folder because rename works only within one file system.
  TemporaryFile file(folder, BaseName(name));
  if (!file.ok()) CannotWrite(target, SystemError());
  const TemporaryFileGuard guard(file.name());
  const std::vector<uint8_t> bitmap = CaptureInto(session, file, target);
  if (png) {
    const std::vector<uint8_t> bytes = Encode(bitmap, true);
    // The file holds the BMP at this point. It is emptied before the PNG is written from offset 0,
    // so that no BMP bytes remain behind a shorter PNG.
    if (ftruncate(file.descriptor(), 0) != 0 || lseek(file.descriptor(), 0, SEEK_SET) != 0 ||
        !WriteAll(file.descriptor(), bytes))
      CannotWrite(target, SystemError());
  }
  const std::size_t size =
      png ? static_cast<std::size_t>(lseek(file.descriptor(), 0, SEEK_END)) : bitmap.size();
  if (exists) {
    if (fchown(file.descriptor(), status.st_uid, status.st_gid) != 0) {
      // Only the owner's group may be permitted; the mode is kept in any case.
    }
    // Comes after fchown, which may clear the set-user-ID and set-group-ID bits.
    if (fchmod(file.descriptor(), status.st_mode & 07777) != 0) CannotWrite(target, SystemError());
  } else if (fchmod(file.descriptor(), NewFileMode()) != 0) {
    CannotWrite(target, SystemError());
  }
  // The data goes to disk before the rename, so that after a crash the target's name does not lead
  // to a file whose content was never written.
  if (fsync(file.descriptor()) != 0) CannotWrite(target, SystemError());
  if (rename(file.name().c_str(), name.c_str()) != 0) CannotWrite(target, SystemError());
  file.Keep();
  const int folder_descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_descriptor >= 0) {
    fsync(folder_descriptor);  // the rename itself on disk; a folder that cannot be synced is no failure
    close(folder_descriptor);
  }
  return {png, size};
}

#else  // Windows

// The name in the ANSI code page, when every character has one there.
bool AnsiName(const std::wstring& wide, std::string& ansi) {
  BOOL lossy = FALSE;
  const int length =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lossy);
  if (length <= 0 || lossy) return false;
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, text.data(), length, nullptr, &lossy);
  // The length counts the terminating zero, because the input length was given as -1; the string
  // drops it.
  text.resize(static_cast<std::size_t>(length - 1));
  if (lossy) return false;
  ansi = text;
  return true;
}

std::string WindowsError(DWORD error) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text != nullptr ? Narrow(text) : "Windows error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  // System messages end in a full stop and a line break, which would not fit inside the tool's own
  // one-line message.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message;
}

// Owns just the name, not a handle. A handle opened without delete sharing has to be closed before
// the destructor runs, or the file cannot be deleted.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::wstring& name) : name_(name) {}
  ~TemporaryFile() {
    if (!name_.empty()) DeleteFileW(name_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void Keep() { name_.clear(); }

 private:
  std::wstring name_;
};

SavedScreen SaveScreenWindows(const Session& session, const std::string& target, bool png) {
  const std::wstring wide_target = Widen(target);
  std::wstring folder = Widen(Folder(target));
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    CannotWrite(target, "there is no folder " + Folder(target));
  const DWORD target_attributes = GetFileAttributesW(wide_target.c_str());
  if (target_attributes != INVALID_FILE_ATTRIBUTES && (target_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    CannotWrite(target, "it is a folder");
  // The library takes an ANSI name: a folder outside the ANSI code page is reached by its short name.
  std::string ansi_folder;
  if (!AnsiName(folder, ansi_folder)) {
    wchar_t short_name[32768] = {};
    const DWORD length = GetShortPathNameW(folder.c_str(), short_name, 32768);
    if (length == 0 || length >= 32768 || !AnsiName(short_name, ansi_folder))
      CannotWrite(target, "its folder has no name in the system's ANSI code page");
    // From here on the wide and the ANSI name are both built on the short folder name, so they
    // lead to the same file.
    folder = short_name;
  }
  std::wstring temporary;
  std::string ansi_temporary;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    const std::string name = "quorvin-screen.partial-" + RandomSuffix();
    ansi_temporary = ansi_folder + "\\" + name;
    temporary = folder + L"\\" + Widen(name);
    // CREATE_NEW fails on a name that exists, so another file is never overwritten. Only that case
    // is tried again, up to 16 names in all; any other error ends the attempt at once.
    handle =
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      CannotWrite(target, WindowsError(GetLastError()));
  }
  if (handle == INVALID_HANDLE_VALUE) CannotWrite(target, "no free temporary name");
  // The handle shares nothing, so the library could not open the file while it stayed open; the
  // empty file keeps the name reserved.
  CloseHandle(handle);
  TemporaryFile file(temporary);
  const TemporaryFileGuard guard(ansi_temporary);
  if (QUORVIN_EXPORT(session, ZRScreenShoot, 8, false)(session.handle(), ansi_temporary.c_str()) != 0)
    CaptureFailed(session);
  handle = CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) CannotWrite(target, WindowsError(GetLastError()));
  // One byte more than an image, so that a file that is too long shows up as a wrong count instead
  // of passing as whole.
  std::vector<uint8_t> bitmap(kScreenBitmapBytes + 1);
  DWORD got = 0;
  const BOOL read = ReadFile(handle, bitmap.data(), static_cast<DWORD>(bitmap.size()), &got, nullptr);
  if (!read || got != kScreenBitmapBytes) {
    CloseHandle(handle);
    CannotWrite(target, "the library wrote " + std::to_string(got) + " of " +
                            std::to_string(kScreenBitmapBytes) + " bytes of the screen");
  }
  bitmap.resize(kScreenBitmapBytes);
  std::size_t size = bitmap.size();
  bool written = true;
  if (png) {
    std::vector<uint8_t> bytes;
    try {
      bytes = Encode(bitmap, true);
    } catch (...) {
      CloseHandle(handle);
      throw;
    }
    DWORD done = 0;
    // SetFilePointer returns the new position, 0 here, and SetEndOfFile cuts the BMP away so that
    // none of it follows the PNG.
    written = SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(handle) &&
              WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
              done == bytes.size();
    size = bytes.size();
  }
  const DWORD error = GetLastError();
  written = FlushFileBuffers(handle) && written;
  // Needed before the move as well: the handle allows no sharing, so the file could not be renamed
  // while it is open.
  CloseHandle(handle);
  if (!written) CannotWrite(target, WindowsError(error));
  if (!MoveFileExW(temporary.c_str(), wide_target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    CannotWrite(target, WindowsError(GetLastError()));
  file.Keep();
  return {png, size};
}

#endif

}  // namespace

// Looks at the last four characters in any case: "shot.PNG" counts, "shot.png.bmp" does not. The
// name is taken as the user gave it, so on POSIX a link's own name decides the format, not that of
// the file it leads to.
bool NamesPng(const std::string& target) {
  if (target.size() < 4) return false;
  std::string end = target.substr(target.size() - 4);
  // tolower is undefined for negative values, hence the unsigned char parameter for bytes above
  // 0x7F.
  std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return std::tolower(c); });
  return end == ".png";
}

// Returns the raw BMP bytes. The temporary file serves only as the library's way out and is
// removed when the function returns or throws.
std::vector<uint8_t> CaptureScreen(const Session& session) {
#if defined(_WIN32)
  wchar_t folder[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, folder);
  std::string ansi_folder;
  if (!AnsiName(folder, ansi_folder)) ansi_folder = ".";
  const std::string name = ansi_folder + "quorvin-screen-" + RandomSuffix() + ".bmp";
  const HANDLE handle =
      CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw Failure("cannot make a temporary file " + name);
  CloseHandle(handle);
  const TemporaryFile file(Widen(name));
  const TemporaryFileGuard guard(name);
  if (QUORVIN_EXPORT(session, ZRScreenShoot, 8, false)(session.handle(), name.c_str()) != 0)
    CaptureFailed(session);
  std::vector<uint8_t> bitmap(kScreenBitmapBytes + 1);
  FILE* in = std::fopen(name.c_str(), "rb");
  // A file that cannot be opened counts as 0 bytes read and so fails the size check below.
  const std::size_t got = in != nullptr ? std::fread(bitmap.data(), 1, bitmap.size(), in) : 0;
  if (in != nullptr) std::fclose(in);
  if (got != kScreenBitmapBytes) throw Failure("the library wrote no whole image of the screen to " + name);
  bitmap.resize(got);
  return bitmap;
#else
  const TemporaryFile file(TemporaryFolder(), "quorvin-screen");
  if (!file.ok())
    throw Failure("cannot make a temporary file in " + TemporaryFolder() + ": " + SystemError());
  const TemporaryFileGuard guard(file.name());
  return CaptureInto(session, file, file.name());
#endif
}

SavedScreen SaveScreen(const Session& session, const std::string& target) {
  if (target.empty()) throw Failure("the screenshot needs a file name", 2);
  const bool png = NamesPng(target);
  // Decided before the instrument is asked, so a build without PNG support neither reads the
  // screen nor touches the target.
  if (png && !PngAvailable())
    throw Failure("this build of the tool writes no PNG (the Windows build has no libpng); name a .bmp file",
                  2);
#if defined(_WIN32)
  return SaveScreenWindows(session, target, png);
#else
  return SaveScreenPosix(session, target, png);
#endif
}

}  // namespace tool
