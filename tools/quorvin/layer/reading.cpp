/*
 * Translates the coded fields of a meter record into display text, an SI value and JSON.
 * DescribeReading looks the codes up in small tables; ReadingJson combines its result with flags
 * taken straight from the record, so both arguments must belong together. Prefix and unit codes
 * outside the tables give empty strings. On overload there is no number: the text is "OL" and the
 * JSON values are null.
 */
#include "tools/quorvin/layer/reading.h"

#include <cmath>
#include <cstdio>

#include "tools/quorvin/layer/text.h"

namespace tool {
namespace {

// 10^n, exact for the small n a reading needs.
double PowerOfTen(int n) {
  // A negative n gives 1, so the caller passes the magnitude and divides instead.
  double power = 1;
  for (int i = 0; i < n; ++i) power *= 10;
  return power;
}

}  // namespace

Reading DescribeReading(const DmmInfo& record) {
  static const char* const kPrefixes[] = {"", "n", "µ", "m", "k", "M", "", ""};
  // Runs parallel to kPrefixes: entry 3 is "m" and -3, entry 4 is "k" and 3. Change both together.
  static const int kPrefixExponents[] = {0, -9, -6, -3, 3, 6, 0, 0};
  static const char* const kUnits[] = {"V", "A", "Ω", "F"};
  static const char* const kFunctions[] = {"voltage", "current", "resistance",
                                           "mode 3",  "mode 4",  "capacitance"};
  Reading reading;
  const bool known_prefix = record.prefixCode >= 1 && record.prefixCode <= 7;
  reading.prefix = known_prefix ? kPrefixes[record.prefixCode] : "";
  const int exponent = known_prefix ? kPrefixExponents[record.prefixCode] : 0;
  reading.unit = record.unitCode >= 0 && record.unitCode <= 3 ? kUnits[record.unitCode] : "";
  reading.si_unit = reading.unit;
  reading.function = record.mode <= 5 ? kFunctions[record.mode] : "mode " + std::to_string(record.mode);
  reading.value = record.reading;
  reading.overload = record.overload != 0;
  if (reading.overload) {
    reading.text = "OL";
    reading.si_value = NAN;
  } else {
    // pointCode: digits before the point, 0 none; -1 (left as the tool put it): a point the meter did not
    // name, and the reading is the unscaled number.
    const int decimals_of_point[] = {0, 3, 2, 1};
    const int decimals =
        record.pointCode >= 0 && record.pointCode <= 3 ? decimals_of_point[record.pointCode] : 0;
    reading.number = record.pointCode >= 0 && record.pointCode <= 3
                         ? FormatNumber(("%." + std::to_string(decimals) + "f").c_str(), record.reading)
                         : FormatNumber("%g", record.reading);
    reading.text = reading.number + " " + reading.prefix + reading.unit;
    // The displayed digits as a whole number (the single-precision reading is within far less than one unit
    // of it), then scaled once in double precision: 1650 with three decimals and "m" is 1650 / 1e6.
    const double digits = std::nearbyint(static_cast<double>(record.reading) * PowerOfTen(decimals));
    // A reading of 47.00 with "k" has digits 4700 and scale 3 - 2 = 1, giving 47000; 1.650 with
    // "m" has scale -3 - 3 = -6.
    const int scale = exponent - decimals;
    // Dividing by 10^6 rounds once; multiplying by 1e-6, which no double holds exactly, would add
    // a second rounding.
    reading.si_value = scale >= 0 ? digits * PowerOfTen(scale) : digits / PowerOfTen(-scale);
    if (std::signbit(record.reading) && reading.si_value == 0) reading.si_value = -0.0;
  }
  if (record.mode <= 1) reading.details = record.acDc == 0 ? "DC" : "AC";
  if (!reading.details.empty()) reading.details += " ";
  reading.details += record.manualRange == 0 ? "auto" : "manual";
  // 0xFF is what ReadMeter put there before the call, so the record named no range.
  if (record.manualRange != 0 && record.rangeIndex != 0xFF)
    reading.details += " range " + std::to_string(record.rangeIndex);
  if (record.relative != 0) reading.details += " REL";
  return reading;
}

Json ReadingJson(const DmmInfo& record, const Reading& reading) {
  Json json;
  json["text"] = reading.text;
  json["overload"] = reading.overload;
  // Parsed from the shown digits, because a single-precision 1.65 widened to double is about
  // 1.649999976. The overload test must come first: number is empty then, and std::stod would
  // throw.
  json["value"] = reading.overload ? Json(nullptr) : Json(std::stod(reading.number));
  json["digits"] = reading.overload ? Json(nullptr) : Json(reading.number);
  json["prefix"] = reading.prefix;
  json["unit"] = reading.unit;
  json["si_value"] = reading.overload ? Json(nullptr) : Json(reading.si_value);
  json["si_unit"] = reading.si_unit;
  json["function"] = reading.function;
  json["ac"] = record.acDc != 0;
  json["manual_range"] = record.manualRange != 0;
  json["range"] = record.manualRange != 0 && record.rangeIndex != 0xFF
                      ? Json(static_cast<int>(record.rangeIndex))
                      : Json();
  json["relative"] = record.relative != 0;
  json["bar"] = static_cast<int>(record.barSign ? -record.barValue : record.barValue);
  // Rounded to three decimals by way of text, for the same reason as value.
  json["aux"] = std::stod(FormatNumber("%.3f", record.auxValue));
  return json;
}

}  // namespace tool
