// The screen file on Windows: see screen_file.h. The library takes an ANSI file name; the target may have any
// name, and is reached through the wide-character API.
#if defined(_WIN32)

#include <windows.h>

#include <cstdio>

#include "files/user_file.h"
#include "tools/quorvin/layer/screen_file_parts.h"
#include "tools/quorvin/layer/signals.h"
#include "tools/quorvin/layer/text.h"

namespace tool::screen_parts {
namespace {

// The name in the ANSI code page, when every character has one there.
bool AnsiName(const std::wstring& wide, std::string& ansi) {
  BOOL lossy = FALSE;
  const int length =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lossy);
  if (length <= 0 || lossy) return false;
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, text.data(), length, nullptr, &lossy);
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
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message;
}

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

}  // namespace

std::vector<uint8_t> CaptureOnThisSystem(const Session& session, const std::string& target) {
  const auto cannot = [&target](const std::string& reason) {
    if (target.empty()) throw Failure("cannot capture the screen: " + reason);
    CannotWrite(target, reason);
  };
  // The library takes an ANSI name: a temporary folder outside the ANSI code page is reached by its short
  // name, and the image goes to the user's file through the wide-character API afterwards.
  wchar_t folder[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, folder);
  std::string ansi_folder;
  if (!AnsiName(folder, ansi_folder)) {
    wchar_t short_name[MAX_PATH + 1] = {};
    const DWORD length = GetShortPathNameW(folder, short_name, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH || !AnsiName(short_name, ansi_folder))
      cannot("the temporary folder " + Narrow(folder) + " has no name in the system's ANSI code page");
  }
  if (!ansi_folder.empty() && ansi_folder.back() != '\\') ansi_folder += "\\";
  const std::string name = ansi_folder + "quorvin-screen.partial-" + quorvin::files::RandomName(12) + ".bmp";
  const HANDLE handle =
      CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    cannot("cannot make the screen's temporary file in " + Narrow(folder) + ": " +
           WindowsError(GetLastError()));
  CloseHandle(handle);
  const TemporaryFile file(Widen(name));
  const TemporaryFileGuard guard(name);
  if (QUORVIN_EXPORT(session, ZRScreenShoot)(session.handle(), name.c_str()) != 0) CaptureFailed(session);
  std::vector<uint8_t> bitmap(kScreenBitmapBytes + 1);
  FILE* in = std::fopen(name.c_str(), "rb");
  const std::size_t got = in != nullptr ? std::fread(bitmap.data(), 1, bitmap.size(), in) : 0;
  if (in != nullptr) std::fclose(in);
  if (got != kScreenBitmapBytes)
    cannot("the library wrote " + std::to_string(got) + " of " + std::to_string(kScreenBitmapBytes) +
           " bytes of the screen to its temporary file in " + Narrow(folder));
  bitmap.resize(got);
  return bitmap;
}

}  // namespace tool::screen_parts

#endif
