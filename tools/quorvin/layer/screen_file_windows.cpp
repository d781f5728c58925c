// The screen file on Windows: see screen_file.h. The library takes an ANSI file name (ansi_folder.h); the
// target may have any name, and is reached through the wide-character API, as the temporary file is.
#if defined(_WIN32)

#include <windows.h>

#include <cstdio>

#include "files/user_file.h"
#include "tools/quorvin/layer/ansi_folder.h"
#include "tools/quorvin/layer/screen_file_parts.h"
#include "tools/quorvin/layer/signals.h"
#include "tools/quorvin/layer/text.h"

namespace tool::screen_parts {
namespace {

// The capture's temporary file, removed by its wide name when the capture ends.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::wstring& name) : name_(name) {}
  ~TemporaryFile() {
    if (made_) DeleteFileW(name_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // CREATE_NEW (made by this call or not at all), holding `content`, and closed again: the library opens it
  // itself and shares it with writers only.
  bool Make(const char* content, DWORD size) {
    const HANDLE file =
        CreateFileW(name_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    made_ = true;
    DWORD written = 0;
    const bool ok = WriteFile(file, content, size, &written, nullptr) && written == size;
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return ok;
  }
  // Up to `limit` bytes from its start; empty when it cannot be read.
  std::vector<uint8_t> Read(std::size_t limit) const {
    const HANDLE file = CreateFileW(name_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<uint8_t> bytes(limit);
    std::size_t got = 0;
    while (file != INVALID_HANDLE_VALUE && got < limit) {
      DWORD read = 0;
      if (!ReadFile(file, bytes.data() + got, static_cast<DWORD>(limit - got), &read, nullptr) || read == 0)
        break;
      got += read;
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    bytes.resize(got);
    return bytes;
  }

 private:
  std::wstring name_;
  bool made_ = false;
};

}  // namespace

std::vector<uint8_t> CaptureOnThisSystem(const Session& session, const std::string& target) {
  const auto cannot = [&target](const std::string& reason) {
    if (target.empty()) throw Failure("cannot capture the screen: " + reason);
    CannotWrite(target, reason);
  };
  // The library takes an ANSI name: the temporary folder by ansi_folder.h's rule (its short name where its
  // long name has none), while the tool reaches the file by its wide name.
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) cannot("the temporary folder (TMP, TEMP) has no usable name");
  std::wstring wide_folder(buffer, length);
  while (wide_folder.size() > 3 && (wide_folder.back() == L'\\' || wide_folder.back() == L'/'))
    wide_folder.pop_back();
  const std::string folder = Narrow(wide_folder);
  const AnsiFolderName ansi = AnsiFolderNameOf(folder);
  if (!ansi.refusal.empty()) cannot("the temporary folder " + ansi.refusal);
  const std::string leaf = "quorvin-screen.partial-" + quorvin::files::RandomName(12) + ".bmp";
  // The library's result 1 stands for a screen it could not read and a file it could not write alike: the
  // file holds one marker byte before the call, and a file the library never opened still holds it.
  const char marker = 'Q';
  TemporaryFile file(wide_folder + (wide_folder.back() == L'\\' ? L"" : L"\\") + Widen(leaf));  // C:\ too
  const std::string name = ansi.name + (ansi.name.back() == '\\' ? "" : "\\") + leaf;
  const TemporaryFileGuard guard(name);  // an interrupt removes it by this (ANSI) name
  if (!file.Make(&marker, 1))
    cannot("cannot make the screen's temporary file in " + folder + ": " + WindowsError(GetLastError()));
  const int32_t result = QUORVIN_EXPORT(session, ZRScreenShoot)(session.handle(), name.c_str());
  const std::vector<uint8_t> bitmap = file.Read(kScreenBitmapBytes + 1);
  if (result != 0) {
    if (bitmap.size() == 1 && bitmap[0] == static_cast<uint8_t>(marker)) CaptureFailed(session);
    cannot("the library could not write the screen to its temporary file in " + folder);
  }
  if (bitmap.size() != kScreenBitmapBytes)
    cannot("the library wrote " + std::to_string(bitmap.size()) + " of " +
           std::to_string(kScreenBitmapBytes) + " bytes of the screen to its temporary file in " + folder);
  return bitmap;
}

}  // namespace tool::screen_parts

#endif
