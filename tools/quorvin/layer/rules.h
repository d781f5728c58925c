// The input rules of the instrument layer: what the tool, the panel server, the SCPI server and (ported,
// tests/python/test_rules.py holds them to the same words) the Python package take as an argument, and the
// words with which they refuse the rest. The exports themselves cut an argument to its field and check no
// range; the front ends refuse what would be cut, from the table of the control exports and the limits table
// (quorvin_limits.h: the public header's constants and the table's limit lines).
//
// One grammar for a number typed as text, JSON's: an optional '-', digits without a leading zero, an optional
// fraction, an optional exponent ("0", "-1", "12.5", "1e3", "5e0"); no '+', no blank, no 0x, no "inf" or
// "nan". A whole number is a number whose value is whole (5, 5.0 and 5e0 alike; 12.4 is none). SCPI keeps the
// numbers of IEEE 488.2 and hands their values to the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorvin_controls.h"

namespace tool::rules {

// An input that a rule refuses; what() is the whole reason ("ZRWriteTDC low must be a whole number from 0
// to 65535, not 65536").
class Refused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Whether `text` is a number in the one grammar.
bool IsNumber(std::string_view text);
// How a typed value is named in a refusal: a number as typed, anything else in quotes ('abc', '', '0x10').
std::string Shown(const std::string& text);
// A value given as a number (a JSON float, a SCPI number) as its shortest round-trip text ("12.4", "1e+20").
std::string ShownNumber(double value);

// "WHAT must be a whole number from LEAST to MOST, not SHOWN".
std::string WholeNumberText(const std::string& what, uint64_t least, uint64_t most, const std::string& shown);
// A whole number typed as text, from `least` to `most`.
uint64_t WholeNumber(const std::string& text, const std::string& what, uint64_t least, uint64_t most);
// A whole number given as a value; `shown` names it in a refusal.
uint64_t WholeNumberValue(double value, const std::string& what, uint64_t least, uint64_t most,
                          const std::string& shown);

// Argument `index` of `control`, typed, given as a JSON integer or as a number: it must fit the argument's
// field.
uint32_t ControlArgument(const quorvin::controls::Control& control, int index, const std::string& text);
uint32_t ControlArgumentValue(const quorvin::controls::Control& control, int index, int64_t value);
uint32_t ControlArgumentNumber(const quorvin::controls::Control& control, int index, double value);
std::string ArgumentWhat(const quorvin::controls::Control& control, int index);  // "ZRWriteTDC low"
// A control that cannot be undone, asked without its confirmation: "CALL EFFECT; nothing was sent: REMEDY"
// ("ZRShutDown(sel=1) would send the instrument the shut-down command; nothing was sent: add --yes to do
// it").
std::string Unconfirmed(const std::string& call, const quorvin::controls::Control& control,
                        const std::string& remedy);

// A generator frequency: above 0 Hz and at most QUORVIN_GENERATOR_MAX_HZ.
std::string FrequencyRule();
void Frequency(double hz);
// A frequency typed as text, then Frequency().
double FrequencyText(const std::string& text);

// A number of seconds from `least` to `most`, typed: "WHAT must be a number of seconds from LEAST to MOST,
// not SHOWN".
double Seconds(const std::string& text, const std::string& what, double least, double most);
std::string SecondsText(const std::string& what, double least, double most, const std::string& shown);
// The interval of a log of readings: 0 to kMostInterval seconds.
double Interval(const std::string& text);

// A waveform of 1 to QUORVIN_DOWNLOAD_MAX_SAMPLES samples.
void SampleCount(std::size_t count);
// Sample `index` of a waveform: "sample INDEX must be a whole number from 0 to 65535, not SHOWN".
std::string SampleText(std::size_t index, const std::string& shown);
uint16_t Sample(std::size_t index, const std::string& text);

// A shape drawn for the generator: its name (sine, square or triangle), its table's points (1 to
// QUORVIN_DOWNLOAD_MAX_SAMPLES), its periods in the table (1 to the points, at most
// QUORVIN_GENERATOR_MAX_CYCLES) and its amplitude (0 to kFullScaleVolts volts peak).
void Shape(const std::string& name);
uint32_t Points(const std::string& text);
uint32_t Cycles(const std::string& text, uint32_t points);
void CyclesValue(uint32_t cycles, uint32_t points);
double Amplitude(const std::string& text);
void AmplitudeValue(double volts);

// A count of readings (0: without end, at most kMostReadings) and a seed of the virtual instrument, typed.
uint64_t ReadingCount(const std::string& text);
uint64_t Seed(const std::string& text);
// A slot of the device list, 0 to QUORVIN_DEVICE_LIST_SIZE - 1.
uint32_t Slot(const std::string& text);

}  // namespace tool::rules
