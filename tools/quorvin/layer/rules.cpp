/*
 * Checks typed text and numbers against the ranges the tool accepts and throws Refused with a
 * finished sentence when one is outside. Whole numbers in text go through WholeNumber, which
 * builds on ParseWhole; frequencies go through FrequencyText, which ends in Frequency.
 * PlanFrequency calls Frequency as well, so both routes apply the same limit.
 */
#include "tools/quorvin/layer/rules.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "quorvin.h"

namespace tool::rules {
namespace {

// The number `text` stands for when it is a whole number in decimal or 0x hexadecimal, else false. `*value`
// holds it when it fits 64 bits; `*fits` says whether it does.
bool ParseWhole(const std::string& text, bool* negative, uint64_t* value, bool* fits) {
  // The characters are checked by hand because strtoull itself would skip blanks, accept a sign
  // and stop at trailing letters. "0x" without digits is refused, and so is "+5".
  const char* digits = text.c_str();
  *negative = *digits == '-';
  if (*negative) ++digits;
  const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  if (hex) digits += 2;
  if (*digits == '\0') return false;
  for (const char* c = digits; *c != '\0'; ++c) {
    const bool digit =
        (*c >= '0' && *c <= '9') || (hex && ((*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F')));
    if (!digit) return false;
  }
  // An overflow shows only in errno, so it is cleared first. A number that is too long still
  // returns true, with fits false.
  errno = 0;
  *value = std::strtoull(digits, nullptr, hex ? 16 : 10);
  *fits = errno == 0;
  return true;
}

}  // namespace

std::string WholeNumberText(const std::string& what, uint64_t least, uint64_t most,
                            const std::string& shown) {
  return what + " must be a whole number from " + std::to_string(least) + " to " + std::to_string(most) +
         ", not " + shown;
}

// How refused input is quoted: "0x10" shows as 16, "-0" as 0, "1.5" and whole numbers beyond 64
// bits as typed, and "abc" in quotes.
std::string Shown(const std::string& text) {
  bool negative = false, fits = false;
  uint64_t value = 0;
  if (ParseWhole(text, &negative, &value, &fits))
    return fits ? (negative && value != 0 ? "-" : "") + std::to_string(value) : text;
  char* end = nullptr;
  const double number = text.empty() ? NAN : std::strtod(text.c_str(), &end);
  if (!text.empty() && *end == '\0' && std::isfinite(number) &&
      text.find_first_of(" \t\n") == std::string::npos)
    return text;
  return "'" + text + "'";
}

// The sign is held apart from value, so "-5" arrives as 5 and needs the test on negative; "-0" is
// accepted. fits matters because an overflow saturates at UINT64_MAX, which the range of Seed
// would let through.
uint64_t WholeNumber(const std::string& text, const std::string& what, uint64_t least, uint64_t most) {
  bool negative = false, fits = false;
  uint64_t value = 0;
  if (!ParseWhole(text, &negative, &value, &fits) || !fits || (negative && value != 0) || value < least ||
      value > most)
    throw Refused(WholeNumberText(what, least, most, Shown(text)));
  return value;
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

std::string FrequencyRule() {
  return "the frequency must be a number of hertz above 0 and at most " +
         std::to_string(QUORVIN_GENERATOR_MAX_HZ);
}

void Frequency(double hz) {
  // Infinities and NaN fail here, so FrequencyText can leave "inf" and "1e999" to this test.
  if (!(std::isfinite(hz) && hz > 0 && hz <= QUORVIN_GENERATOR_MAX_HZ)) throw Refused(FrequencyRule());
}

double FrequencyText(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double hz = text.empty() ? NAN : std::strtod(text.c_str(), &end);
  // Empty text is tested first, as end is still null then. strtod skips leading blanks, hence the
  // separate search; "1000Hz" leaves end at the "H".
  if (text.empty() || *end != '\0' || text.find_first_of(" \t\n") != std::string::npos)
    throw Refused(FrequencyRule());
  Frequency(hz);
  return hz;
}

void SampleCount(std::size_t count) {
  if (count < 1 || count > QUORVIN_DOWNLOAD_MAX_SAMPLES)
    throw Refused("the generator takes 1 to " + std::to_string(QUORVIN_DOWNLOAD_MAX_SAMPLES) +
                  " samples, not " + std::to_string(count));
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
