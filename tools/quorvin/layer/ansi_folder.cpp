#include "tools/quorvin/layer/ansi_folder.h"

#if defined(_WIN32)
#include <windows.h>

#include "tools/quorvin/layer/text.h"
#endif

namespace tool {

AnsiFolderName ChooseAnsiFolderName(const std::string& folder, const ToAnsi& to_ansi,
                                    const ShortNameOf& short_name, const std::string& code_page) {
  AnsiFolderName result;
  if (to_ansi(folder, result.name)) return result;
  std::string short_folder;
  const bool has_short = short_name(folder, short_folder) && !short_folder.empty();
  if (has_short && to_ansi(short_folder, result.name)) return result;
  result.name.clear();
  result.refusal =
      folder + " has no name the library can open: its name has characters outside the ANSI code page (" +
      code_page + "), and " +
      (has_short ? "so has its short name " + short_folder
                 : std::string("it has no short (8.3) name (short names may be turned off on its drive)")) +
      "; set TMP and TEMP to a folder whose name the code page holds";
  return result;
}

#if defined(_WIN32)
namespace {

bool WindowsAnsi(const std::string& utf8, std::string& ansi) {
  const std::wstring wide = Widen(utf8);
  BOOL lossy = FALSE;
  const int length =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lossy);
  if (length <= 0 || lossy) return false;
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, text.data(), length, nullptr, &lossy);
  if (lossy) return false;
  text.resize(static_cast<std::size_t>(length - 1));
  ansi = text;
  return true;
}

bool WindowsShortName(const std::string& utf8, std::string& short_utf8) {
  const std::wstring wide = Widen(utf8);
  const DWORD length = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (length == 0) return false;
  std::wstring name(length, L'\0');
  const DWORD written = GetShortPathNameW(wide.c_str(), name.data(), length);
  if (written == 0 || written >= length) return false;
  name.resize(written);
  short_utf8 = Narrow(name);
  return true;
}

}  // namespace

AnsiFolderName AnsiFolderNameOf(const std::string& folder) {
  return ChooseAnsiFolderName(folder, &WindowsAnsi, &WindowsShortName, std::to_string(GetACP()));
}
#else
AnsiFolderName AnsiFolderNameOf(const std::string& folder) {
  return {folder, ""};
}
#endif

}  // namespace tool
