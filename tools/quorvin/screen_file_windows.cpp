// The screen file on Windows: see screen_file.h. The library takes an ANSI file name; the target may have any
// name, and is reached through the wide-character API.
#if defined(_WIN32)

#include <windows.h>

#include <cstdio>

#include "tools/quorvin/screen_file_parts.h"
#include "tools/quorvin/signals.h"
#include "tools/quorvin/text.h"

namespace tool::screen_parts {
namespace {

// The name in the ANSI code page, when every character has one there.
bool AnsiName(const std::wstring& wide, std::string& ansi) {
  // The flag stops Windows from swapping in a look-alike letter, so a character missing from the
  // code page sets `lossy`. This first call only measures, and -1 makes the length count the
  // terminator: "ab" gives 3, and the resize below trims the text back to 2.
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
  // The system allocates the text, hence the LocalFree below. Inserts are ignored because no
  // arguments are passed for them.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text != nullptr ? Narrow(text) : "Windows error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  // System messages end in a full stop and a line break, which would split the error line they are
  // put into.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message;
}

// Holds a name and no handle, since the library has to open the file itself. Any handle opened
// without sharing must be closed before the destructor runs, or DeleteFileW fails and the file
// stays behind.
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

SavedScreen SaveOnThisSystem(const Session& session, const std::string& target, bool png) {
  const std::wstring wide_target = Widen(target);
  std::wstring folder = Widen(Folder(target));
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    CannotWrite(target, "there is no folder " + Folder(target));
  // Invalid attributes are no failure here: the target may not exist yet.
  const DWORD target_attributes = GetFileAttributesW(wide_target.c_str());
  if (target_attributes != INVALID_FILE_ATTRIBUTES && (target_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    CannotWrite(target, "it is a folder");
  // The library takes an ANSI name: a folder outside the ANSI code page is reached by its short name.
  std::string ansi_folder;
  if (!AnsiName(folder, ansi_folder)) {
    wchar_t short_name[32768] = {};
    const DWORD length = GetShortPathNameW(folder.c_str(), short_name, 32768);
    // A result of 32768 or more is the size needed, not a length written, so the buffer then holds
    // no usable name.
    if (length == 0 || length >= 32768 || !AnsiName(short_name, ansi_folder))
      CannotWrite(target, "its folder has no name in the system's ANSI code page");
    // From here the wide and the ANSI temporary names are built on the same spelling of the
    // folder.
    folder = short_name;
  }
  std::wstring temporary;
  std::string ansi_temporary;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Only a name already taken is tried again, with a new suffix; any other error ends the save at
  // once.
  for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    const std::string name = "quorvin-screen.partial-" + RandomSuffix();
    ansi_temporary = ansi_folder + "\\" + name;
    temporary = folder + L"\\" + Widen(name);
    handle =
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      CannotWrite(target, WindowsError(GetLastError()));
  }
  if (handle == INVALID_HANDLE_VALUE) CannotWrite(target, "no free temporary name");
  // The handle shares nothing, so the library could not open the file while it is held. The empty
  // file stays and keeps the name taken.
  CloseHandle(handle);
  TemporaryFile file(temporary);
  const TemporaryFileGuard guard(ansi_temporary);
  if (QUORVIN_EXPORT(session, ZRScreenShoot, 8, false)(session.handle(), ansi_temporary.c_str()) != 0)
    CaptureFailed(session);
  handle = CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) CannotWrite(target, WindowsError(GetLastError()));
  // One spare byte exposes a file that is too long: it reads as kScreenBitmapBytes + 1 and fails
  // the check, where an exact buffer would pass it.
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
    // Reading left the position at the end of the bitmap. The file is rewound and cut to nothing
    // first, so that no bitmap bytes remain behind a shorter PNG.
    written = SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(handle) &&
              WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
              done == bytes.size();
    size = bytes.size();
  }
  const DWORD error = GetLastError();
  // The flush stands on the left so that it runs even when the write has failed.
  written = FlushFileBuffers(handle) && written;
  // Closed before the move, which an open handle without delete sharing would block.
  CloseHandle(handle);
  if (!written) CannotWrite(target, WindowsError(error));
  // The temporary file lies in the target's folder, so this is a rename within one volume and no
  // copy is needed.
  if (!MoveFileExW(temporary.c_str(), wide_target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    CannotWrite(target, WindowsError(GetLastError()));
  file.Keep();
  return {png, size};
}

// There is no target here, so file errors are thrown as Failure instead of going through
// CannotWrite.
std::vector<uint8_t> CaptureOnThisSystem(const Session& session) {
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
  // A file that cannot be opened counts as zero bytes, so the one size check below covers it too.
  const std::size_t got = in != nullptr ? std::fread(bitmap.data(), 1, bitmap.size(), in) : 0;
  if (in != nullptr) std::fclose(in);
  if (got != kScreenBitmapBytes) throw Failure("the library wrote no whole image of the screen to " + name);
  bitmap.resize(got);
  return bitmap;
}

}  // namespace tool::screen_parts

#endif
