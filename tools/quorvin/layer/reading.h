// A meter reading as a person and a script read it: the digits as the meter shows them, its prefix and unit,
// and the value in SI units.
#pragma once

#include <csignal>
#include <string>

#include "quorvin.h"
#include "tools/quorvin/layer/output.h"

// <signal.h> names a field of siginfo_t si_value with a macro, which would rename the field of that name
// below; it is included first and the macro dropped, so that a later include changes nothing.
#if defined(si_value)
#undef si_value
#endif

namespace tool {

struct Reading {
  std::string text;     // number, prefix and unit, or "OL"
  std::string number;   // the number alone, as shown (empty on overload)
  double value = 0;     // as displayed, in the prefixed unit
  std::string prefix;   // "n", "µ", "m", "k", "M" or ""
  std::string unit;     // "V", "A", "Ω", "F"
  double si_value = 0;  // in the unit without prefix (1.65 mV gives 0.00165), from the digits themselves
  std::string si_unit;  // the unit without prefix, as `unit`
  bool overload = false;
  std::string function;  // "voltage", "current", "resistance", "capacitance", "mode 3", "mode 4"
  std::string details;   // "DC auto", "AC manual range 2", with " REL"
};

// `record` as DMMGetInfo left it, after the tool had put pointCode -1 and rangeIndex 0xFF there.
Reading DescribeReading(const DmmInfo& record);
Json ReadingJson(const DmmInfo& record, const Reading& reading);

}  // namespace tool
