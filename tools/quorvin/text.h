// What the tool reads from and writes for people and scripts: numbers, readings, JSON, sample files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvin.h"

namespace tool {

// A 32-bit argument: decimal or 0x hexadecimal, -2147483648 to 4294967295; anything else fails (exit code 2).
uint32_t ParseWord(const std::string& text, const std::string& what);

// A reading as a person reads it: "12.34 mV", "OL".
struct Reading {
  std::string text;      // number, prefix and unit, or "OL"
  std::string number;    // the number alone, as shown (empty on overload)
  double value = 0;      // as displayed, in the prefixed unit
  std::string prefix;    // "n", "µ", "m", "k", "M" or ""
  std::string unit;      // "V", "A", "Ω", "F"
  std::string function;  // "voltage", "current", "resistance", "capacitance", "mode 3", "mode 4"
  std::string details;   // "DC auto", "AC manual range 2", with " REL"
};
// `record` as DMMGetInfo left it, after the tool had put pointCode -1 and rangeIndex 0xFF there.
Reading DescribeReading(const DmmInfo& record);
std::string ReadingJson(const DmmInfo& record, const Reading& reading);

// JSON: one object, fields in the order added.
class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& value);
  JsonObject& Add(const std::string& key, const char* value) { return Add(key, std::string(value)); }
  JsonObject& Add(const std::string& key, double value);
  JsonObject& Add(const std::string& key, int64_t value);
  JsonObject& Add(const std::string& key, int value) { return Add(key, static_cast<int64_t>(value)); }
  JsonObject& Add(const std::string& key, uint32_t value) { return Add(key, static_cast<int64_t>(value)); }
  JsonObject& Add(const std::string& key, bool value);
  JsonObject& AddRaw(const std::string& key, const std::string& json);
  std::string str() const { return "{" + body_ + "}"; }

 private:
  void Key(const std::string& key);
  std::string body_;
};
std::string JsonString(const std::string& text);

// Generator samples from a file: integers 0-65535 separated by commas, blanks or line breaks; '#' starts a
// comment. Fails naming the line of the first bad field, for an empty file and for more than 65535 samples.
std::vector<uint16_t> ParseSamples(const std::string& text, const std::string& file);
// A waveform table of `points` samples spanning `cycles` periods, offset binary (32768 is 0 V, full scale 5
// V).
std::vector<uint16_t> MakeShape(const std::string& shape, uint32_t points, uint32_t cycles, double volts);
// The clock divider the frequency plan sends for `hz` (0 above 100 kHz).
uint32_t PlannedDivider(double hz);

std::string Hex(const uint8_t* bytes, std::size_t count);
std::string Hex32(uint32_t value);

}  // namespace tool
