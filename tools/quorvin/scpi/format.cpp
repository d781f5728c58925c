/*
 * Turns numbers, text and raw bytes into answer strings. No state is kept, and neither a separator
 * nor a line end is added, so joining answers is left to the caller.
 */
#include "tools/quorvin/scpi/format.h"

#include <charconv>
#include <cmath>

namespace scpi {

std::string Nr3(double value) {
  if (std::isnan(value)) return "+9.91E+37";
  if (std::isinf(value)) return value > 0 ? std::string(kOverload) : "-9.9E+37";
  char text[40];
  // Precision 8 counts the digits after the point: 1.652 becomes "1.65200000e+00", well within the
  // buffer.
  auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 8);
  if (error != std::errc()) return "+9.91E+37";
  std::string answer(text, end);
  for (char& c : answer) {
    if (c == 'e') c = 'E';
  }
  // to_chars signs only negative values, so the plus is added here.
  if (answer[0] != '-') answer.insert(answer.begin(), '+');
  return answer;
}

std::string Nr1(long long value) {
  return std::to_string(value);
}

std::string Quoted(std::string_view text) {
  std::string answer = "\"";
  for (char c : text) {
    answer += c;
    if (c == '"') answer += c;
  }
  return answer + "\"";
}

std::string Block(std::string_view bytes) {
  std::string length = std::to_string(bytes.size());
  std::string answer = "#" + std::to_string(length.size()) + length;
  answer.append(bytes);
  return answer;
}

std::string Block(std::span<const uint8_t> bytes) {
  return Block(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace scpi
