#include "tools/quorvin/serve/token_file.h"

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tools/quorvin/layer/session.h"
#include "tools/quorvin/layer/text.h"

namespace tool::serve {
namespace {

[[noreturn]] void Refuse(const std::string& text) {
  throw Failure(text, 2);
}

std::string FirstLine(const char* bytes, std::size_t size) {
  std::string line(bytes, size);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string Octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

}  // namespace

std::string TokenFileRefusal(const std::string& path, unsigned mode, unsigned owner, unsigned caller) {
  if (owner != caller && owner != 0)
    return "the token file " + path + " belongs to uid " + std::to_string(owner) + ", not to you (uid " +
           std::to_string(caller) +
           ") or root: another account could change the token; use a file of your own (chown " +
           std::to_string(caller) + " " + path + ")";
  if ((mode & 077) != 0)
    return "the token file " + path + " may be read or written by other accounts (mode " + Octal(mode) +
           "): chmod 600 " + path;
  return "";
}

#if defined(_WIN32)

std::string ReadTokenFile(const std::string& path) {
  const std::wstring name = Widen(path);
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    Refuse("cannot read the token file " + path + " (Windows error " + std::to_string(GetLastError()) + ")");
  char bytes[kTokenFileBytes];
  DWORD got = 0;
  const bool disk = GetFileType(file) == FILE_TYPE_DISK;
  const bool read = disk && ReadFile(file, bytes, sizeof bytes, &got, nullptr);
  CloseHandle(file);
  if (!disk) Refuse("the token file " + path + " is not a regular file");
  if (!read) Refuse("cannot read the token file " + path);
  return FirstLine(bytes, got);
}

#else

std::string ReadTokenFile(const std::string& path) {
  // Without blocking: a FIFO would otherwise wait here for a writer.
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) Refuse("cannot read the token file " + path + ": " + SystemError());
  struct stat status {};
  std::string refusal;
  if (fstat(descriptor, &status) != 0)
    refusal = "cannot read the token file " + path + ": " + SystemError();
  else if (!S_ISREG(status.st_mode))
    refusal = "the token file " + path + " is not a regular file: write the token into one (chmod 600)";
  else
    refusal = TokenFileRefusal(path, status.st_mode, status.st_uid, geteuid());
  char bytes[kTokenFileBytes];
  ssize_t got = 0;
  if (refusal.empty()) {
    std::size_t have = 0;
    while (have < sizeof bytes && (got = read(descriptor, bytes + have, sizeof bytes - have)) > 0)
      have += static_cast<std::size_t>(got);
    if (got < 0) refusal = "cannot read the token file " + path + ": " + SystemError();
    got = static_cast<ssize_t>(have);
  }
  close(descriptor);
  if (!refusal.empty()) Refuse(refusal);
  return FirstLine(bytes, static_cast<std::size_t>(got));
}

#endif

}  // namespace tool::serve
