/*
 * Builds help text from the virtual instrument's own tables, so that the printed steps, ranges and
 * codes follow the data in devices/virtual/meanings.h. The section functions each return a block
 * of indented lines; TablesText joins them under the heading. MeaningOf selects the rows of one
 * control instead and appends the table that those rows refer to in words.
 */
#include "tools/quorvin/meanings_text.h"

#include <cstring>
#include <iterator>
#include <sstream>

#include "devices/virtual/meanings.h"

namespace tool {

const char* const kOnTheVirtualInstrument =
    "What the virtual instrument makes of the numbers (a real instrument may read them otherwise):\n";
const char* const kNoMeaningFromTheLibrary =
    "The library gives these numbers no meaning; the instrument interprets them.";

std::string MeaningsText(const char* prefix) {
  std::ostringstream out;
  for (const sim::Meaning& meaning : sim::kMeanings) {
    // Compares over the prefix's length alone, so "DSO" selects DSOSetVOLTDIV and its siblings.
    // Rows come out in table order.
    if (std::strncmp(meaning.control, prefix, std::strlen(prefix)) != 0) continue;
    out << "  " << meaning.control << " (code " << meaning.code << "): ";
    if (meaning.sel != nullptr) out << "sel = " << meaning.sel << "; val = ";
    out << meaning.value << "\n";
  }
  return out.str();
}

std::string StepsText() {
  std::ostringstream out;
  out << "  volts/div steps:";
  for (std::size_t i = 0; i < std::size(sim::kVoltsPerDiv); ++i)
    out << " " << i << "=" << sim::kVoltsPerDiv[i].label;
  out << "\n  time/div steps:";
  for (std::size_t i = 0; i < std::size(sim::kTimePerDiv); ++i) {
    // Breaks the long list before step 12; the later steps go on an indented second line.
    if (i == 12) out << "\n                 ";
    out << " " << i << "=" << sim::kTimePerDiv[i].label;
  }
  out << "\n  channels 1 and 2: channel 1 shows the generator, channel 2 a 1 kHz square wave from 0 to 2 V\n";
  return out.str();
}

std::string MeterText() {
  // Both arrays are indexed by the function value of the sim tables, so their order has to match
  // that enumeration, and a function added there needs an entry in each.
  static const char* const kFunctionNames[] = {"voltage", "current", "resistance", "capacitance"};
  static const char* const kUnits[] = {"V", "A", "ohm", "F"};
  std::ostringstream out;
  out << "  ranges (the value of DMMSet...Range):\n";
  for (const sim::MeterRange& range : sim::kMeterRanges) {
    out << "    " << kFunctionNames[range.function];
    if (range.function == sim::kCurrent) out << (range.milliamperes ? " (mA)" : " (A)");
    if (range.function == sim::kCapacitance) {
      out << " automatic: " << range.label << "\n";
    } else {
      // The cast makes the index print as a number; an 8-bit type would otherwise print as a
      // character.
      out << " " << static_cast<int>(range.index) << ": " << range.label << "\n";
    }
  }
  out << "  inputs:\n";
  for (const sim::MeterInput& input : sim::kMeterInputs)
    out << "    " << input.what << ": about " << input.base << " " << kUnits[input.function] << "\n";
  return out.str();
}

std::string GeneratorText() {
  return "  samples: offset binary, 0 = -5 V, 32768 = 0 V, 65535 = +5 V; a table plays at 2e8 samples/s\n"
         "  (divider 0) or 1e8/divider samples/s; without a downloaded table the generator plays a sine of\n"
         "  4096 points, +-2 V. Channel 1 of the screen shows the output while the generator is on.\n";
}

std::string TablesText() {
  return std::string(kOnTheVirtualInstrument) + "Oscilloscope\n" + MeaningsText("DSO") + StepsText() +
         "Multimeter\n" + MeaningsText("DMM") + MeterText() + "Generator\n" + MeaningsText("DDS") +
         GeneratorText() + "Instrument\n" + MeaningsText("ZR");
}

std::string MeaningOf(const char* export_name) {
  const std::size_t length = std::strlen(export_name);
  std::string text;
  for (const sim::Meaning& meaning : sim::kMeanings) {
    // The name has to end where the match ends or be followed by "(", so "DSOSetVOLT" does not
    // pick up DSOSetVOLTDIV. The character at `length` is read only after the first `length`
    // characters matched, which keeps the index inside the string.
    if (std::strncmp(meaning.control, export_name, length) != 0 ||
        (meaning.control[length] != '\0' && meaning.control[length] != '(')) {
      continue;
    }
    text += "  " + std::string(meaning.control) + " (code " + std::to_string(meaning.code) + "): ";
    if (meaning.sel != nullptr) text += "sel = " + std::string(meaning.sel) + "; val = ";
    text += std::string(meaning.value) + "\n";
  }
  // Tested first because "meter table below" also contains "table below" and would otherwise bring
  // in the oscilloscope's steps. A table is appended once, however many rows mention it.
  if (text.find("meter table below") != std::string::npos) {
    text += MeterText();
  } else if (text.find("table below") != std::string::npos) {
    text += StepsText();
  }
  // An unknown control gives an empty string without the heading, so the caller can tell that
  // nothing was found.
  return text.empty() ? text : kOnTheVirtualInstrument + text;
}

std::string VoltsPerDivLabel(uint32_t step) {
  return step < std::size(sim::kVoltsPerDiv) ? sim::kVoltsPerDiv[step].label : "";
}

std::string TimePerDivLabel(uint32_t step) {
  return step < std::size(sim::kTimePerDiv) ? sim::kTimePerDiv[step].label : "";
}

}  // namespace tool
