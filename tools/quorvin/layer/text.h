// Small pieces of text the tool reads and writes: seconds, hexadecimal, the instrument's text
// fields, the system's reason for a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tool {

// A number of seconds from `least` to `most` by the input rules (rules::Seconds); anything else (nan, inf,
// text) fails with the rules' words (exit code 2).
double ParseSeconds(const std::string& text, const std::string& what, double least, double most);

std::string Hex(const uint8_t* bytes, std::size_t count);
std::string Hex32(uint32_t value);
// "%g" of a double.
// `value` as printf's `format` (one double conversion) writes it.
std::string FormatNumber(const char* format, double value);
std::string Number(double value);  // "%g"

// A fixed text field of the device information, up to its first zero byte.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}
// The device information's date code 0xYYYYMMDD-like (year << 16 | month << 8 | day) as 2024-07-15.
std::string BuildDate(uint32_t code);

// The system's text for errno ("Permission denied").
std::string SystemError();
std::string SystemError(int error);

#if defined(_WIN32)
// UTF-8 to UTF-16 and back, for the wide-character file functions.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);
// The system's message text for a Windows error code (GetLastError), with the code: "The specified module
// could not be found (error 126)".
std::string WindowsError(unsigned long error);
#endif

}  // namespace tool
