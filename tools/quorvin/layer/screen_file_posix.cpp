// The screen file on Linux and other POSIX systems: see screen_file.h.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tools/quorvin/layer/screen_file_parts.h"
#include "tools/quorvin/layer/signals.h"
#include "tools/quorvin/layer/text.h"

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

 private:
  int descriptor_ = -1;
  std::string name_;
};

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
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
  const auto cannot = [&target](const std::string& reason) {
    if (target.empty()) throw Failure("cannot capture the screen: " + reason);
    CannotWrite(target, reason);
  };
  const std::string in_folder = " (the screen's temporary file in " + TemporaryFolder() + ")";
  if (full()) cannot(SystemError(ENOSPC) + in_folder);
  const char marker = 'Q';
  if (pwrite(file.descriptor(), &marker, 1, 0) != 1) cannot(SystemError() + in_folder);
  const int32_t result = QUORVIN_EXPORT(session, ZRScreenShoot)(session.handle(), file.name().c_str());
  struct stat ours {
  }, named{};
  if (result != 0) {
    char first = 0;
    if (fstat(file.descriptor(), &ours) == 0 && ours.st_size == 1 &&
        pread(file.descriptor(), &first, 1, 0) == 1 && first == marker)
      CaptureFailed(session);
    if (full()) cannot(SystemError(ENOSPC) + in_folder);
    cannot("the library could not write the screen to its temporary file in " + TemporaryFolder());
  }
  if (fstat(file.descriptor(), &ours) != 0 || lstat(file.name().c_str(), &named) != 0 ||
      ours.st_ino != named.st_ino || ours.st_dev != named.st_dev)
    cannot("the screen's temporary file in " + TemporaryFolder() +
           " was replaced while the screen was written");
  if (static_cast<std::size_t>(ours.st_size) != kScreenBitmapBytes) {
    if (full()) cannot(SystemError(ENOSPC) + in_folder);  // a short file in a full folder: a full disk
    cannot("the library wrote " + std::to_string(ours.st_size) + " of " + std::to_string(kScreenBitmapBytes) +
           " bytes of the screen");
  }
  std::vector<uint8_t> bitmap(kScreenBitmapBytes);
  if (pread(file.descriptor(), bitmap.data(), bitmap.size(), 0) != static_cast<ssize_t>(bitmap.size()))
    cannot("cannot read back the screen's temporary file in " + TemporaryFolder() + ": " + SystemError());
  return bitmap;
}

}  // namespace

std::vector<uint8_t> CaptureOnThisSystem(const Session& session, const std::string& target) {
  const TemporaryFile file(TemporaryFolder(), "quorvin-screen");
  if (!file.ok()) {
    const std::string reason =
        "cannot make the screen's temporary file in " + TemporaryFolder() + ": " + SystemError();
    if (target.empty()) throw Failure(reason);
    CannotWrite(target, reason);
  }
  const TemporaryFileGuard guard(file.name());
  return CaptureInto(session, file, target);
}

}  // namespace tool::screen_parts

#endif
