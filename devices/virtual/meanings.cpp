// VirtualMeanings: the virtual instrument's meanings of the numbers (meanings.h) as data for the front ends.
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>

#include "devices/virtual/meanings.h"
#include "devices/virtual/virtual_instrument.h"

namespace sim {
namespace {

// Indexed by Function, so the order must follow that enum.
const char* const kUnits[] = {"V", "A", "ohm", "F"};

// Tabs separate the columns and a newline ends the record, so a label must contain neither.
void Values(std::ostringstream& out, const char* control, uint32_t value, const std::string& label) {
  out << "value\t" << control << "\t" << value << "\t" << label << "\n";
}

// The ranges of one function as the value of its DMMSet...Range; the current ranges name their set.
void RangeValues(std::ostringstream& out, const char* control, Function function) {
  // One label per value the control can send; a range whose index is past the eighth slot is left
  // out.
  std::string labels[8];
  for (const MeterRange& range : kMeterRanges) {
    if (range.function != function || range.index >= std::size(labels)) continue;
    std::string label = range.label;
    // Both current sets share the same numbers, so value 1 reads "400.0 mA (mA set) / 4.000 A (A
    // set)".
    if (function == kCurrent) label += range.milliamperes ? " (mA set)" : " (A set)";
    std::string& slot = labels[range.index];
    slot = slot.empty() ? label : slot + " / " + label;
  }
  // Goes by value rather than table order, as the ampere set lists index 1 before index 0. Unused
  // values get no line.
  for (uint32_t i = 0; i < std::size(labels); ++i)
    if (!labels[i].empty()) Values(out, control, i, labels[i]);
}

std::string Text() {
  std::ostringstream out;
  for (const Meaning& meaning : kMeanings) {
    // "ZRShutDown(1)" is split into the name "ZRShutDown" and the variant "(1)", so codes 4 and 5
    // share a control name and differ in the variant column.
    const char* variant = std::strchr(meaning.control, '(');
    const std::string control =
        variant == nullptr ? meaning.control : std::string(meaning.control, variant - meaning.control);
    // A null sel must not reach the stream as a character pointer; an empty column takes its place
    // and keeps the later columns in position.
    out << "control\t" << control << "\t" << meaning.code << "\t" << (variant ? variant : "") << "\t"
        << (meaning.sel ? meaning.sel : "") << "\t" << meaning.value << "\n";
  }
  for (uint32_t i = 0; i < std::size(kVoltsPerDiv); ++i)
    Values(out, "DSOSetVOLTDIV", i, kVoltsPerDiv[i].label);
  for (uint32_t i = 0; i < std::size(kTimePerDiv); ++i)
    Values(out, "DSOSetTimeBase", i, kTimePerDiv[i].label);
  RangeValues(out, "DMMSetVoltRange", kVoltage);
  RangeValues(out, "DMMSetCurrentRange", kCurrent);
  RangeValues(out, "DMMSetOHMRange", kResistance);
  for (const Choice& choice : kChoices) Values(out, choice.control, choice.value, choice.label);

  out << "note\toscilloscope\tchannels 1 and 2: channel 1 shows the generator, channel 2 a "
      << kCalibrationHz / 1000 << " kHz square wave from 0 to " << kCalibrationVolts << " V\n";
  out << "note\tmultimeter\tcapacitance ranges automatically:";
  const char* separator = " ";
  for (const MeterRange& range : kMeterRanges) {
    if (range.function != kCapacitance) continue;
    out << separator << range.label;
    separator = ", ";
  }
  out << "\n";
  for (const MeterInput& input : kMeterInputs)
    out << "note\tmultimeter\tinput " << input.what << ": about " << input.base << " "
        << kUnits[input.function] << "\n";
  out << "note\tgenerator\tsamples: offset binary, 0 = -" << kGeneratorFullScale
      << " V, 32768 = 0 V, 65535 = +" << kGeneratorFullScale
      << " V; a table plays at 2e8 samples/s (divider 0) or 1e8/divider samples/s\n";
  out << "note\tgenerator\twithout a downloaded table the generator plays a sine of " << kBuiltInPoints
      << " points, +-" << kBuiltInVolts << " V; channel 1 of the screen shows the output while it is on\n";
  // Offset and width are uint8_t, which a stream would print as characters, hence the casts to
  // int. The settings offsets below are 16 bits wide and need none.
  for (const StatusField& field : kStatusFields)
    out << "status\t" << static_cast<int>(field.offset) << "\t" << static_cast<int>(field.width) << "\t"
        << field.key << "\t" << field.what << "\n";
  for (const SettingsWord& word : kSettingsWords)
    out << "setting\t" << word.offset << "\t" << word.what << "\n";
  return out.str();
}

}  // namespace
}  // namespace sim

// Returns the text's length without its terminator, whether or not anything was copied. A text of
// 100 bytes needs a capacity of at least 101; with less, the buffer is left untouched rather than
// filled in part. A caller can pass null first to learn the length, then call again with one byte
// more.
extern "C" uint32_t QUORVIN_CALL VirtualMeanings(char* buffer, uint32_t capacity) {
  const std::string text = sim::Text();
  if (buffer != nullptr && capacity > text.size()) std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<uint32_t>(text.size());
}
