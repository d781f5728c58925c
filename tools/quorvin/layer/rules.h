// The input rules of the instrument layer: what the tool, the panel server and (ported, tests/python/
// test_rules.py holds them to the same words) the Python package take as an argument, and the words with
// which they refuse the rest. The exports themselves cut an argument to its field and check no range; the
// front ends refuse what would be cut, from the table of the control exports and the limits of the public
// header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "quorvin_controls.h"

namespace tool::rules {

// An input that a rule refuses; what() is the whole reason ("ZRWriteTDC low must be a whole number from 0
// to 65535, not 65536").
class Refused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "WHAT must be a whole number from LEAST to MOST, not SHOWN".
std::string WholeNumberText(const std::string& what, uint64_t least, uint64_t most, const std::string& shown);

// How a typed value is named in a refusal: a whole number in decimal, another number as typed, anything
// else in quotes ('abc', '').
std::string Shown(const std::string& text);

// A whole number typed as text: decimal digits (leading zeros allowed) or 0x hexadecimal, from `least` to
// `most`; a sign, a blank, a fraction, an empty text or anything larger is refused.
uint64_t WholeNumber(const std::string& text, const std::string& what, uint64_t least, uint64_t most);

// Argument `index` of `control`, typed or given as a JSON integer: it must fit the argument's field.
uint32_t ControlArgument(const quorvin::controls::Control& control, int index, const std::string& text);
uint32_t ControlArgumentValue(const quorvin::controls::Control& control, int index, int64_t value);
std::string ArgumentWhat(const quorvin::controls::Control& control, int index);  // "ZRWriteTDC low"

// A generator frequency: above 0 Hz and at most QUORVIN_GENERATOR_MAX_HZ.
std::string FrequencyRule();
void Frequency(double hz);
// A frequency typed as text, then Frequency().
double FrequencyText(const std::string& text);

// A waveform of 1 to QUORVIN_DOWNLOAD_MAX_SAMPLES samples.
void SampleCount(std::size_t count);

// A count of readings (0: without end, at most kMostReadings) and a seed of the virtual instrument, typed.
uint64_t ReadingCount(const std::string& text);
uint64_t Seed(const std::string& text);
// A slot of the device list, 0 to QUORVIN_DEVICE_LIST_SIZE - 1.
uint32_t Slot(const std::string& text);

}  // namespace tool::rules
