#include "tools/quorvin/layer/text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "files/user_file.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/layer/session.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tool {

double ParseSeconds(const std::string& text, const std::string& what, double least, double most) {
  try {
    return rules::Seconds(text, what, least, most);
  } catch (const rules::Refused& refused) {
    throw Failure(refused.what(), 2);
  }
}

std::string Hex(const uint8_t* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    char item[4];
    std::snprintf(item, sizeof item, "%02X", static_cast<unsigned>(bytes[i]));
    // The blank goes between items, so the bytes 0A and FF give "0A FF".
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// Text beyond 63 characters is cut by snprintf.
std::string FormatNumber(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Number(double value) {
  return FormatNumber("%g", value);
}

// 0x07E8070F splits into 0x07E8, 0x07 and 0x0F, which prints as 2024-07-15.
std::string BuildDate(uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", static_cast<unsigned>(code >> 16),
                static_cast<unsigned>((code >> 8) & 0xFF), static_cast<unsigned>(code & 0xFF));
  return text;
}

std::string SystemError() {
  return SystemError(errno);
}

std::string SystemError(int error) {
  return std::strerror(error);
}

#if defined(_WIN32)
std::wstring Widen(const std::string& text) {
  return quorvin::files::Wide(text);
}

std::string Narrow(const std::wstring& text) {
  return quorvin::files::Utf8(text);
}

std::string WindowsError(unsigned long error) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text != nullptr ? Narrow(text) : "";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.' || message.back() == ' '))
    message.pop_back();
  const std::string code = "error " + std::to_string(error);
  return message.empty() ? "Windows " + code : message + " (" + code + ")";
}
#endif

}  // namespace tool
