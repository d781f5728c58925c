/*
 * Converts between text and the tool's values, in both directions. `ParseWord` and `ParseSamples`
 * check their input strictly and throw `Failure` on anything doubtful. A meter record goes through
 * `DescribeReading` first, and `ReadingJson` then needs both the record and that result.
 * `JsonObject` gathers its fields as text in the order they are added, while `MakeShape` and
 * `PlannedDivider` compute numbers for the generator.
 */
#include "tools/quorvin/text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tools/quorvin/session.h"

namespace tool {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// Sign and 0x prefix are taken off by hand and each remaining character is checked, because
// strtoull alone would also accept leading blanks and a second sign. "", "-" and "0x" fail for
// want of digits.
uint32_t ParseWord(const std::string& text, const std::string& what) {
  const char* digits = text.c_str();
  const bool negative = *digits == '-';
  if (negative || *digits == '+') ++digits;
  const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  if (hex) digits += 2;
  bool valid = *digits != '\0';
  for (const char* c = digits; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    valid = valid && (hex ? std::isxdigit(byte) : std::isdigit(byte)) != 0;
  }
  errno = 0;
  const unsigned long long magnitude = valid ? std::strtoull(digits, nullptr, hex ? 16 : 10) : 0;
  // errno catches numbers too large even for 64 bits. The negative limit is one more than the
  // largest signed value: "-2147483648" passes, "-2147483649" fails.
  if (!valid || errno != 0 || (negative && magnitude > 0x80000000ull) || magnitude > 0xFFFFFFFFull)
    throw Failure(what + " must be a 32-bit number (decimal or 0x hexadecimal), not '" + text + "'", 2);
  // Negative numbers become their two's complement pattern, so "-1" gives 0xFFFFFFFF.
  return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude))
                  : static_cast<uint32_t>(magnitude);
}

Reading DescribeReading(const DmmInfo& record) {
  static const char* const kPrefixes[] = {"", "n", "µ", "m", "k", "M", "", ""};
  static const char* const kUnits[] = {"V", "A", "Ω", "F"};
  static const char* const kFunctions[] = {"voltage", "current", "resistance",
                                           "mode 3",  "mode 4",  "capacitance"};
  Reading reading;
  // Codes outside the table give no prefix rather than reading past its end, and codes 6 and 7 are
  // blank as well.
  reading.prefix = record.prefixCode >= 1 && record.prefixCode <= 7 ? kPrefixes[record.prefixCode] : "";
  reading.unit = record.unitCode >= 0 && record.unitCode <= 3 ? kUnits[record.unitCode] : "";
  reading.function = record.mode <= 5 ? kFunctions[record.mode] : "mode " + std::to_string(record.mode);
  reading.value = record.reading;
  if (record.overload != 0) {
    reading.text = "OL";
  } else {
    // pointCode: digits before the point, 0 none; -1 (left as the tool put it): a point the meter did not
    // name.
    const int decimals[] = {0, 3, 2, 1};
    reading.number =
        record.pointCode >= 0 && record.pointCode <= 3
            ? Format(("%." + std::to_string(decimals[record.pointCode]) + "f").c_str(), record.reading)
            : Format("%g", record.reading);
    reading.text = reading.number + " " + reading.prefix + reading.unit;
  }
  // Only modes 0 and 1 carry DC or AC; for the others the details begin with "auto" or "manual".
  if (record.mode <= 1) reading.details = record.acDc == 0 ? "DC" : "AC";
  if (!reading.details.empty()) reading.details += " ";
  reading.details += record.manualRange == 0 ? "auto" : "manual";
  if (record.manualRange != 0 && record.rangeIndex != 0xFF)
    reading.details += " range " + std::to_string(record.rangeIndex);
  if (record.relative != 0) reading.details += " REL";
  return reading;
}

// `reading` must come from `DescribeReading` on the same `record`, because its number text goes in
// raw. That keeps the digits as displayed, such as 12.30. On overload the number is empty and
// would break the JSON, hence null.
std::string ReadingJson(const DmmInfo& record, const Reading& reading) {
  JsonObject json;
  json.Add("text", reading.text).Add("overload", record.overload != 0);
  if (record.overload != 0) {
    json.AddRaw("value", "null");
  } else {
    json.AddRaw("value", reading.number);
  }
  json.Add("prefix", reading.prefix).Add("unit", reading.unit).Add("function", reading.function);
  json.Add("ac", record.acDc != 0).Add("manual_range", record.manualRange != 0);
  if (record.manualRange != 0 && record.rangeIndex != 0xFF) {
    json.Add("range", static_cast<int>(record.rangeIndex));
  } else {
    json.AddRaw("range", "null");
  }
  json.Add("relative", record.relative != 0)
      .Add("bar", static_cast<int>(record.barSign ? -record.barValue : record.barValue));
  json.AddRaw("aux", Format("%.3f", record.auxValue));
  return json.str();
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// An empty body marks the first field, which gets no comma. Repeated keys are not detected.
void JsonObject::Key(const std::string& key) {
  if (!body_.empty()) body_ += ",";
  body_ += JsonString(key) + ":";
}
JsonObject& JsonObject::Add(const std::string& key, const std::string& value) {
  Key(key);
  body_ += JsonString(value);
  return *this;
}
JsonObject& JsonObject::Add(const std::string& key, double value) {
  Key(key);
  // JSON has no way to write infinity or NaN, so they become null.
  body_ += std::isfinite(value) ? Format("%.9g", value) : "null";
  return *this;
}
JsonObject& JsonObject::Add(const std::string& key, int64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}
JsonObject& JsonObject::Add(const std::string& key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}
// `json` is inserted as it stands and must already be a complete JSON value.
JsonObject& JsonObject::AddRaw(const std::string& key, const std::string& json) {
  Key(key);
  body_ += json;
  return *this;
}

std::vector<uint16_t> ParseSamples(const std::string& text, const std::string& file) {
  std::vector<uint16_t> samples;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // Without a '#', find returns npos and the whole line is kept. Carriage returns become blanks
    // below, so files with Windows line ends read the same: "1;2,3 # x" yields 1, 2 and 3.
    line = line.substr(0, line.find('#'));
    for (char& c : line)
      if (c == ',' || c == ';' || c == '\t' || c == '\r') c = ' ';
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      char* end = nullptr;
      errno = 0;
      const long value = std::strtol(field.c_str(), &end, 10);
      // `end` stops short of the terminator on fields such as "12x" or "1.5", and errno catches
      // values too large for a long.
      if (*end != '\0' || errno != 0 || value < 0 || value > 65535)
        throw Failure(file + " line " + std::to_string(number) + ": '" + field +
                      "' is not a sample from 0 to 65535");
      samples.push_back(static_cast<uint16_t>(value));
    }
  }
  if (samples.empty()) throw Failure(file + " holds no samples");
  if (samples.size() > 65535)
    throw Failure(file + " holds " + std::to_string(samples.size()) +
                  " samples; the generator takes at most 65535");
  return samples;
}

// Any shape other than "sine" and "square" gives a triangle. Keep `volts` within -5 to 5: beyond
// that the sums leave the 16-bit range and the cast wraps. At 5 V a square alternates between
// 65535 and 1, at 2.5 V between 49152 and 16385.
std::vector<uint16_t> MakeShape(const std::string& shape, uint32_t points, uint32_t cycles, double volts) {
  std::vector<uint16_t> samples(points);
  const double scale = volts / 5.0 * 32767.0;
  for (uint32_t k = 0; k < points; ++k) {
    // Position within the current period, from 0 up to but not including 1. Computed in double, so
    // k * cycles cannot overflow 32 bits: k 5, 2 cycles and 8 points give 1.25, hence 0.25.
    const double phase = std::fmod(static_cast<double>(k) * cycles / points, 1.0);
    double wave = 0.0;
    if (shape == "sine") {
      wave = std::sin(2.0 * kPi * phase);
    } else if (shape == "square") {
      wave = phase < 0.5 ? 1.0 : -1.0;
    } else {
      // Rises from 0 to 1 at phase 0.25, falls through 0 at 0.5 to -1 at 0.75, then climbs back to
      // 0.
      wave = phase < 0.25 ? 4.0 * phase : phase < 0.75 ? 2.0 - 4.0 * phase : 4.0 * phase - 4.0;
    }
    samples[k] = static_cast<uint16_t>(std::lround(32768.0 + scale * wave));
  }
  return samples;
}

// NaN and magnitudes below 1 Hz are planned as 1 Hz, giving 48828. The quotient is cut, not
// rounded: 1000 Hz gives 48.83, hence 48. Frequencies above 48828.125 Hz already give 0 this way.
uint32_t PlannedDivider(double hz) {
  const double f = std::isnan(hz) || std::fabs(hz) < 1.0 ? 1.0 : hz;
  if (f > 100000.0) return 0;
  const double r = 1.0 / f;
  // Goes through int64_t because converting a negative double straight to unsigned is undefined;
  // -2 Hz gives -24414, which wraps to 4294942882.
  return static_cast<uint32_t>(static_cast<int64_t>(r * 48828.125));
}

// Two upper-case digits a byte with single blanks between, such as "0A FF"; a count of 0 gives an
// empty string.
std::string Hex(const uint8_t* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    char item[4];
    std::snprintf(item, sizeof item, "%02X", static_cast<unsigned>(bytes[i]));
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

}  // namespace tool
