// Answers as IEEE 488.2 and SCPI clients read them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace scpi {

// NR3 with nine significant digits: "+1.65200000E+00". Infinities are the overload value +9.9E+37 (or its
// negative), not-a-number SCPI's +9.91E+37.
std::string Nr3(double value);
inline constexpr std::string_view kOverload = "+9.9E+37";
// NR1: "12", "-3".
std::string Nr1(long long value);
inline std::string Boolean(bool on) {
  return on ? "1" : "0";
}
// A string response: the text in double quotes, each quote inside doubled.
std::string Quoted(std::string_view text);
// A definite-length block: "#" then the number of length digits, the length, the bytes ("#6230454...").
std::string Block(std::span<const uint8_t> bytes);
std::string Block(std::string_view bytes);

}  // namespace scpi
