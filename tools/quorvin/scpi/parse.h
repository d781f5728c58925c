// Program messages as IEEE 488.2 and SCPI-1999 write them: units split on ';', each a header (common
// "*IDN?", or a path of mnemonics "SOUR:FREQ") and its parameters. Every fault throws scpi::Failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scpi {

// The units of one program message (its terminator removed), split on the semicolons that stand outside
// strings and blocks. Never throws: a unit whose string or block does not end is left for ParseUnit.
std::vector<std::string_view> SplitUnits(std::string_view message);

struct Parameter {
  enum class Kind { kNumber, kCharacter, kString, kBlock };
  Kind kind = Kind::kCharacter;
  std::string text;   // as sent (a number's digits and suffix, a mnemonic); a string decoded; a block's bytes
  double number = 0;  // kNumber: the value before any suffix
  std::string suffix;  // kNumber: the unit suffix as sent ("kHz"), empty when none
};

struct Unit {
  bool common = false;    // "*IDN?": `nodes` holds the one mnemonic without the '*'
  bool absolute = false;  // a leading ':' (the path restarts at the root)
  bool query = false;
  std::vector<std::string> nodes;  // mnemonics as sent, suffix digits included ("CHAN2")
  std::vector<Parameter> parameters;
};

// One unit, or an empty optional for a unit of nothing but white space.
std::optional<Unit> ParseUnit(std::string_view text);

// The units a parameter may carry, and what a value with a suffix multiplier means in each.
enum class Si { kNone, kHertz, kVolt, kAmpere, kOhm, kSecond };

// The factor of `suffix` for a value in `unit`: 1 for the bare unit ("HZ"), the multiplier's otherwise
// ("KHZ" 1e3, "US" 1e-6). Case does not matter, and as SCPI-1999 reads suffixes M is milli and MA mega,
// except that MHZ is megahertz, MOHM megaohm and MA (with amperes) milliampere. Throws -131 for a suffix that
// is not one of these and -138 for any suffix where `unit` is kNone.
double SuffixFactor(std::string_view suffix, Si unit);

// Case-insensitive equality of ASCII text.
bool SameText(std::string_view a, std::string_view b);
// A mnemonic given in its long form (SINusoid) against `sent`: either the whole or the upper-case short form.
bool MatchesMnemonic(std::string_view sent, std::string_view pattern);
// The short form of a long-form mnemonic: its upper-case letters and digits (SINusoid -> SIN).
std::string ShortForm(std::string_view pattern);

}  // namespace scpi
