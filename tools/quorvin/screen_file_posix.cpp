// The screen file on Linux and other POSIX systems: see screen_file.h.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tools/quorvin/screen_file_parts.h"
#include "tools/quorvin/signals.h"
#include "tools/quorvin/text.h"

namespace tool::screen_parts {
namespace {

// An open file that is closed, and with a name removed, unless it is released.
class TemporaryFile {
 public:
  // mkstemp: O_EXCL, mode 0600, an unpredictable name; fails with errno.
  explicit TemporaryFile(const std::string& folder, const std::string& stem) {
    std::string pattern = (folder == "/" ? "" : folder) + "/" + stem + ".partial-XXXXXX";
    descriptor_ = mkostemp(pattern.data(), O_CLOEXEC);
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

bool WriteAll(int descriptor, const std::vector<uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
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
  const auto full = [&space, &file] {
    return fstatvfs(file.descriptor(), &space) == 0 &&
           static_cast<uint64_t>(geteuid() == 0 ? space.f_bfree : space.f_bavail) * space.f_frsize <
               kScreenBitmapBytes;
  };
  if (full()) CannotWrite(target, SystemError(ENOSPC));
  const char marker = 'Q';
  if (pwrite(file.descriptor(), &marker, 1, 0) != 1) CannotWrite(target, SystemError());
  const int32_t result =
      QUORVIN_EXPORT(session, ZRScreenShoot, 8, false)(session.handle(), file.name().c_str());
  struct stat ours {
  }, named{};
  if (result != 0) {
    char first = 0;
    if (fstat(file.descriptor(), &ours) == 0 && ours.st_size == 1 &&
        pread(file.descriptor(), &first, 1, 0) == 1 && first == marker)
      CaptureFailed(session);
    if (full()) CannotWrite(target, SystemError(ENOSPC));
    CannotWrite(target, "the library could not write the screen to the temporary file " + file.name());
  }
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
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// Follows symbolic links from `target` to the name that holds the file (which need not exist yet).
std::string FinalName(const std::string& target) {
  std::string name = target;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (lstat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return name;
    std::vector<char> link(4096);
    const ssize_t length = readlink(name.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size())
      CannotWrite(target, "cannot read the symbolic link " + name + ": " + SystemError());
    const std::string to(link.data(), static_cast<std::size_t>(length));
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
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Writes `bytes` through an open descriptor of the target (a device, or a file with several names).
void WriteThrough(int descriptor, const std::string& target, const std::vector<uint8_t>& bytes,
                  bool regular) {
  // A file rewritten in place is cut first: it must have room for the new image beside what it frees, or it
  // is left as it was.
  struct stat status {};
  struct statvfs space {};
  if (regular && fstat(descriptor, &status) == 0 && fstatvfs(descriptor, &space) == 0 &&
      static_cast<uint64_t>(geteuid() == 0 ? space.f_bfree : space.f_bavail) * space.f_frsize +
              static_cast<uint64_t>(status.st_size) <
          bytes.size()) {
    close(descriptor);
    CannotWrite(target, SystemError(ENOSPC));
  }
  if ((regular && ftruncate(descriptor, 0) != 0) || !WriteAll(descriptor, bytes) ||
      (regular && fsync(descriptor) != 0)) {
    const int error = errno;
    close(descriptor);
    CannotWrite(target, SystemError(error));
  }
  if (close(descriptor) != 0) CannotWrite(target, SystemError());
}

}  // namespace

SavedScreen SaveOnThisSystem(const Session& session, const std::string& target, bool png) {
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

  if (exists && (S_ISCHR(status.st_mode) || status.st_nlink > 1)) {
    // Opened before the capture, so that a refusal comes first and names the system's reason.
    const int descriptor = open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) CannotWrite(target, SystemError());
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    struct stat opened {};
    if (fstat(descriptor, &opened) != 0 || opened.st_ino != status.st_ino || opened.st_dev != status.st_dev) {
      close(descriptor);
      CannotWrite(target, "it changed while it was opened");
    }
    std::vector<uint8_t> bytes;
    try {
      const TemporaryFile capture(TemporaryFolder(), "quorvin-screen");
      if (!capture.ok()) {
        const int error = errno;
        CannotWrite(target,
                    "cannot make a temporary file in " + TemporaryFolder() + ": " + SystemError(error));
      }
      const TemporaryFileGuard guard(capture.name());
      bytes = Encode(CaptureInto(session, capture, target), png);
    } catch (...) {
      close(descriptor);
      throw;
    }
    WriteThrough(descriptor, target, bytes, S_ISREG(status.st_mode));
    return {png, bytes.size()};
  }

  if (exists && access(name.c_str(), W_OK) != 0) CannotWrite(target, SystemError());
  TemporaryFile file(folder, BaseName(name));
  if (!file.ok()) CannotWrite(target, SystemError());
  const TemporaryFileGuard guard(file.name());
  const std::vector<uint8_t> bitmap = CaptureInto(session, file, target);
  if (png) {
    const std::vector<uint8_t> bytes = Encode(bitmap, true);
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
    if (fchmod(file.descriptor(), status.st_mode & 07777) != 0) CannotWrite(target, SystemError());
  } else if (fchmod(file.descriptor(), NewFileMode()) != 0) {
    CannotWrite(target, SystemError());
  }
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

std::vector<uint8_t> CaptureOnThisSystem(const Session& session) {
  const TemporaryFile file(TemporaryFolder(), "quorvin-screen");
  if (!file.ok())
    throw Failure("cannot make a temporary file in " + TemporaryFolder() + ": " + SystemError());
  const TemporaryFileGuard guard(file.name());
  return CaptureInto(session, file, file.name());
}

}  // namespace tool::screen_parts

#endif
