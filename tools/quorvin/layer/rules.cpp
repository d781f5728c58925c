#include "tools/quorvin/layer/rules.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "quorvin.h"
#include "tools/quorvin/layer/text.h"

namespace tool::rules {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The digits of `text` from `at` on; false when there is none.
bool Digits(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at > start;
}

// The value of a number of the grammar, when it is finite.
bool ValueOf(std::string_view text, double& value) {
  if (!IsNumber(text)) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// Whether `text` is a whole number written with digits alone (and perhaps a '-'): read exactly, not as a
// double, so that every 64-bit number keeps its value.
bool PlainDigits(std::string_view text, bool& negative, uint64_t& value, bool& fits) {
  negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) return false;
  for (char c : digits)
    if (!IsDigit(c)) return false;
  fits = std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc();
  return true;
}

std::string NumberText(double value) {
  return Number(value);
}

}  // namespace

bool IsNumber(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!Digits(text, at)) {
    return false;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!Digits(text, at)) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!Digits(text, at)) return false;
  }
  return at == text.size();
}

std::string Shown(const std::string& text) {
  return IsNumber(text) ? text : "'" + text + "'";
}

std::string ShownNumber(double value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : NumberText(value);
}

std::string WholeNumberText(const std::string& what, uint64_t least, uint64_t most,
                            const std::string& shown) {
  return what + " must be a whole number from " + std::to_string(least) + " to " + std::to_string(most) +
         ", not " + shown;
}

uint64_t WholeNumber(const std::string& text, const std::string& what, uint64_t least, uint64_t most) {
  bool negative = false, fits = false;
  uint64_t value = 0;
  if (PlainDigits(text, negative, value, fits) && IsNumber(text)) {
    if (!fits || (negative && value != 0) || value < least || value > most)
      throw Refused(WholeNumberText(what, least, most, text));
    return value;
  }
  double number = 0;
  if (!ValueOf(text, number)) throw Refused(WholeNumberText(what, least, most, Shown(text)));
  return WholeNumberValue(number, what, least, most, text);
}

uint64_t WholeNumberValue(double value, const std::string& what, uint64_t least, uint64_t most,
                          const std::string& shown) {
  // Beyond 2^64 no double is a 64-bit number; below it every whole double converts exactly.
  if (!(std::isfinite(value) && value == std::floor(value) && value >= 0 && value < 18446744073709551616.0))
    throw Refused(WholeNumberText(what, least, most, shown));
  const auto number = static_cast<uint64_t>(value);
  if (number < least || number > most) throw Refused(WholeNumberText(what, least, most, shown));
  return number;
}

std::string ArgumentWhat(const quorvin::controls::Control& control, int index) {
  return std::string(control.name) + " " +
         std::string(control.arguments[static_cast<std::size_t>(index)].name);
}

uint32_t ControlArgument(const quorvin::controls::Control& control, int index, const std::string& text) {
  return static_cast<uint32_t>(WholeNumber(text, ArgumentWhat(control, index), 0,
                                           control.arguments[static_cast<std::size_t>(index)].most));
}

// Takes a signed value so that a negative number is refused and shown as given. most is 32 bits
// wide, so the final cast loses nothing.
uint32_t ControlArgumentValue(const quorvin::controls::Control& control, int index, int64_t value) {
  const uint32_t most = control.arguments[static_cast<std::size_t>(index)].most;
  if (value < 0 || static_cast<uint64_t>(value) > most)
    throw Refused(WholeNumberText(ArgumentWhat(control, index), 0, most, std::to_string(value)));
  return static_cast<uint32_t>(value);
}

uint32_t ControlArgumentNumber(const quorvin::controls::Control& control, int index, double value) {
  return static_cast<uint32_t>(WholeNumberValue(value, ArgumentWhat(control, index), 0,
                                                control.arguments[static_cast<std::size_t>(index)].most,
                                                ShownNumber(value)));
}

std::string Unconfirmed(const std::string& call, const quorvin::controls::Control& control,
                        const std::string& remedy) {
  return call + " " + std::string(control.effect) + "; nothing was sent: " + remedy;
}

std::string FrequencyRule() {
  return "the frequency must be a number of hertz above 0 and at most " +
         std::to_string(QUORVIN_GENERATOR_MAX_HZ);
}

void Frequency(double hz) {
  // Infinities and NaN fail here, so FrequencyText can leave "inf" and "1e999" to this test.
  if (!(std::isfinite(hz) && hz > 0 && hz <= QUORVIN_GENERATOR_MAX_HZ)) throw Refused(FrequencyRule());
}

double FrequencyText(const std::string& text) {
  double hz = 0;
  if (!ValueOf(text, hz)) throw Refused(FrequencyRule());
  Frequency(hz);
  return hz;
}

std::string SecondsText(const std::string& what, double least, double most, const std::string& shown) {
  return what + " must be a number of seconds from " + NumberText(least) + " to " + NumberText(most) +
         ", not " + shown;
}

double Seconds(const std::string& text, const std::string& what, double least, double most) {
  double seconds = 0;
  if (!ValueOf(text, seconds) || seconds < least || seconds > most)
    throw Refused(SecondsText(what, least, most, Shown(text)));
  return seconds;
}

double Interval(const std::string& text) {
  return Seconds(text, "interval", 0, static_cast<double>(quorvin::controls::kMostInterval));
}

void SampleCount(std::size_t count) {
  if (count < 1 || count > QUORVIN_DOWNLOAD_MAX_SAMPLES)
    throw Refused("the generator takes 1 to " + std::to_string(QUORVIN_DOWNLOAD_MAX_SAMPLES) +
                  " samples, not " + std::to_string(count));
}

std::string SampleText(std::size_t index, const std::string& shown) {
  return WholeNumberText("sample " + std::to_string(index), 0, 65535, shown);
}

uint16_t Sample(std::size_t index, const std::string& text) {
  return static_cast<uint16_t>(WholeNumber(text, "sample " + std::to_string(index), 0, 65535));
}

void Shape(const std::string& name) {
  if (name != "sine" && name != "square" && name != "triangle")
    throw Refused("the shape must be sine, square or triangle, not '" + name + "'");
}

uint32_t Points(const std::string& text) {
  return static_cast<uint32_t>(WholeNumber(text, "points", 1, QUORVIN_DOWNLOAD_MAX_SAMPLES));
}

uint32_t Cycles(const std::string& text, uint32_t points) {
  const uint64_t most = points < QUORVIN_GENERATOR_MAX_CYCLES ? points : QUORVIN_GENERATOR_MAX_CYCLES;
  return static_cast<uint32_t>(WholeNumber(text, "cycles", 1, most));
}

void CyclesValue(uint32_t cycles, uint32_t points) {
  Cycles(std::to_string(cycles), points);
}

double Amplitude(const std::string& text) {
  double volts = 0;
  const auto most = static_cast<double>(quorvin::controls::kFullScaleVolts);
  if (!ValueOf(text, volts) || volts < 0 || volts > most)
    throw Refused("the amplitude must be a number of volts from 0 to " + NumberText(most) + ", not " +
                  Shown(text));
  return volts;
}

void AmplitudeValue(double volts) {
  Amplitude(ShownNumber(volts));
}

uint64_t ReadingCount(const std::string& text) {
  return WholeNumber(text, "count", 0, quorvin::controls::kMostReadings);
}

uint32_t Slot(const std::string& text) {
  // Slots count from 0, so the last one is one less than the list size.
  return static_cast<uint32_t>(WholeNumber(text, "slot", 0, QUORVIN_DEVICE_LIST_SIZE - 1));
}

uint64_t Seed(const std::string& text) {
  return WholeNumber(text, "seed", 0, UINT64_MAX);
}

}  // namespace tool::rules
