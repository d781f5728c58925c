#include "tools/quorvin/scpi/parse.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "tools/quorvin/scpi/status.h"

namespace scpi {

namespace {

// One limit serves three checks: header mnemonics without their trailing digits, character data
// with its digits, and number suffixes.
constexpr std::size_t kLongestMnemonic = 12;

// IEEE 488.2 white space: every byte up to the space but the newline.
bool IsSpace(char c) {
  // The cast keeps bytes from 0x80 up from counting as white space where char is signed.
  return static_cast<unsigned char>(c) <= 0x20 && c != '\n';
}
bool IsAlpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A cursor over text it does not own. Copying it is cheap, which ReadNumber uses to look ahead and
// drop the copy if the guess fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool AtEnd() const { return at_ >= text_.size(); }
  // NUL at the end fails the letter, digit and punctuation tests, so most callers need no AtEnd()
  // check of their own. IsSpace accepts NUL, however, so loops over white space must test AtEnd()
  // first.
  char Peek() const { return AtEnd() ? '\0' : text_[at_]; }
  // Does no bounds check: call it only after Peek() or AtEnd() has shown that a character is left.
  char Next() { return text_[at_++]; }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++at_;
  }
  std::size_t At() const { return at_; }
  std::string_view From(std::size_t start) const { return text_.substr(start, at_ - start); }
  std::size_t Left() const { return text_.size() - at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

Parameter Make(Parameter::Kind kind, std::string text) {
  Parameter p;
  p.kind = kind;
  p.text = std::move(text);
  return p;
}

// A mnemonic: a letter, then letters, digits and underscores.
std::string ReadMnemonic(Reader& in) {
  std::size_t start = in.At();
  if (!IsAlpha(in.Peek())) throw Failure(kSyntaxError);
  while (!in.AtEnd() && (IsAlpha(in.Peek()) || IsDigit(in.Peek()) || in.Peek() == '_')) in.Next();
  std::string_view mnemonic = in.From(start);
  // Suffix digits do not count towards the length.
  std::size_t letters = mnemonic.size();
  while (letters > 0 && IsDigit(mnemonic[letters - 1])) --letters;
  // "CHANNEL12" counts as 7, so a numbered channel does not use up the limit.
  if (letters > kLongestMnemonic) throw Failure(kMnemonicTooLong);
  return std::string(mnemonic);
}

// The opening quote, single or double, decides which one closes; the other kind is ordinary text.
// The result has the outer quotes removed and doubled ones halved: "a""b" yields a"b.
Parameter ReadString(Reader& in) {
  char quote = in.Next();
  Parameter p = Make(Parameter::Kind::kString, {});
  for (;;) {
    if (in.AtEnd()) throw Failure(kInvalidStringData, "the string does not end");
    char c = in.Next();
    if (c == quote) {
      if (in.Peek() != quote) return p;
      in.Next();
    }
    p.text += c;
  }
}

// For "#15hello" the 1 says one length digit follows, the 5 is the length, and "hello" becomes the
// text. The bytes are taken unexamined, so quotes, semicolons and newlines may occur in them.
Parameter ReadBlock(Reader& in) {
  in.Next();  // '#'
  char count = in.AtEnd() ? '\0' : in.Next();
  if (count < '1' || count > '9') {
    throw Failure(kInvalidBlockData, "only definite-length blocks (#<n><length><bytes>) are taken");
  }
  // At most nine digits are read, so the length stays below 1,000,000,000 and cannot overflow.
  std::size_t length = 0;
  for (int i = 0; i < count - '0'; ++i) {
    if (in.AtEnd() || !IsDigit(in.Peek()))
      throw Failure(kInvalidBlockData, "the block's length is not a number");
    length = length * 10 + static_cast<std::size_t>(in.Next() - '0');
  }
  if (length > in.Left()) throw Failure(kInvalidBlockData, "the block is shorter than its length");
  std::size_t start = in.At();
  for (std::size_t i = 0; i < length; ++i) in.Next();
  return Make(Parameter::Kind::kBlock, std::string(in.From(start)));
}

// <decimal numeric program data> (NR1, NR2, NR3 and everything between) with an optional suffix.
Parameter ReadNumber(Reader& in) {
  std::size_t start = in.At();
  std::string digits;
  if (in.Peek() == '+' || in.Peek() == '-') digits += in.Next();
  std::size_t mantissa = 0;
  while (IsDigit(in.Peek())) digits += in.Next(), ++mantissa;
  if (in.Peek() == '.') {
    digits += in.Next();
    while (IsDigit(in.Peek())) digits += in.Next(), ++mantissa;
  }
  // "5." and ".5" both pass, but a lone sign or point has no digit and is refused.
  if (mantissa == 0) throw Failure(kInvalidCharacterInNumber);
  // An exponent: white space may stand before the E, which a suffix such as "EX" may also start with.
  Reader look = in;
  look.SkipSpace();
  if (Upper(look.Peek()) == 'E') {
    Reader exponent = look;
    exponent.Next();
    exponent.SkipSpace();
    std::string text = "e";
    if (exponent.Peek() == '+' || exponent.Peek() == '-') text += exponent.Next();
    // Only a digit here proves an exponent. In "3 EXHZ" the X fails the test, `in` stays behind
    // the 3, and "EXHZ" is read as the suffix below.
    if (IsDigit(exponent.Peek())) {
      exponent.SkipSpace();
      while (IsDigit(exponent.Peek())) text += exponent.Next();
      digits += text;
      in = exponent;
    }
  }
  Parameter p = Make(Parameter::Kind::kNumber, {});
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
  const char* first = digits.data() + (digits[0] == '+' ? 1 : 0);
  auto [end, error] = std::from_chars(first, digits.data() + digits.size(), p.number);
  if (error == std::errc::result_out_of_range) throw Failure(kExponentTooLarge);
  if (error != std::errc() || end != digits.data() + digits.size()) throw Failure(kInvalidCharacterInNumber);
  // A suffix: white space, then letters (a unit such as "HZ" or "OHM", perhaps after a multiplier).
  look = in;
  look.SkipSpace();
  if (IsAlpha(look.Peek())) {
    in = look;
    std::size_t suffix = in.At();
    while (IsAlpha(in.Peek())) in.Next();
    p.suffix = std::string(in.From(suffix));
    if (p.suffix.size() > kLongestMnemonic) throw Failure(kInvalidSuffix);
  }
  // The text is the number as sent, with inner spaces and suffix, whereas `digits` had the spaces
  // before and after the E removed.
  p.text = std::string(in.From(start));
  return p;
}

// IEEE 488.2's <non-decimal numeric program data>: #H hexadecimal, #Q octal, #B binary digits, a whole
// number of at most 64 bits, without a suffix.
Parameter ReadNonDecimal(Reader& in) {
  std::size_t start = in.At();
  in.Next();  // '#'
  const char base_letter = Upper(in.Next());
  const unsigned base = base_letter == 'H' ? 16 : base_letter == 'Q' ? 8 : 2;
  unsigned long long value = 0;
  std::size_t digits = 0;
  for (;;) {
    const char c = Upper(in.Peek());
    unsigned digit = 0;
    if (IsDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) throw Failure(kInvalidCharacterInNumber, "not a digit of its base");
    in.Next();
    if (value > (~0ull - digit) / base) throw Failure(kTooManyDigits, "at most 64 bits");
    value = value * base + digit;
    ++digits;
  }
  if (digits == 0) throw Failure(kInvalidCharacterInNumber, "#H, #Q or #B without digits");
  if (!in.AtEnd() && (IsAlpha(in.Peek()) || in.Peek() == '.')) throw Failure(kInvalidCharacterInNumber);
  Parameter p = Make(Parameter::Kind::kNumber, std::string(in.From(start)));
  p.number = static_cast<double>(value);
  return p;
}

bool IsNonDecimal(const Reader& in) {
  Reader look = in;
  look.Next();
  const char base = Upper(look.Peek());
  return base == 'H' || base == 'Q' || base == 'B';
}

Parameter ReadParameter(Reader& in) {
  char c = in.Peek();
  if (c == '"' || c == '\'') return ReadString(in);
  if (c == '#') return IsNonDecimal(in) ? ReadNonDecimal(in) : ReadBlock(in);
  if (IsDigit(c) || c == '+' || c == '-' || c == '.') return ReadNumber(in);
  if (IsAlpha(c)) {
    std::size_t start = in.At();
    while (IsAlpha(in.Peek()) || IsDigit(in.Peek()) || in.Peek() == '_') in.Next();
    std::string_view word = in.From(start);
    if (word.size() > kLongestMnemonic) throw Failure(kInvalidCharacterData, "longer than 12 characters");
    return Make(Parameter::Kind::kCharacter, std::string(word));
  }
  if (in.AtEnd() || c == ',') throw Failure(kSyntaxError, "a parameter is empty");
  throw Failure(kSyntaxError);
}

struct Multiplier {
  std::string_view name;
  double factor;
};
// Longest first, so that "MA" and "EX" win over "M" and "E".
constexpr std::array kMultipliers{Multiplier{"EX", 1e18}, Multiplier{"PE", 1e15}, Multiplier{"MA", 1e6},
                                  Multiplier{"T", 1e12},  Multiplier{"G", 1e9},   Multiplier{"K", 1e3},
                                  Multiplier{"M", 1e-3},  Multiplier{"U", 1e-6},  Multiplier{"N", 1e-9},
                                  Multiplier{"P", 1e-12}, Multiplier{"F", 1e-15}, Multiplier{"A", 1e-18}};

}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Takes the capitals and digits of the pattern: "CHANnel1" gives "CHAN1". The case of the pattern
// therefore carries meaning and must be kept.
std::string ShortForm(std::string_view pattern) {
  std::string short_form;
  for (char c : pattern) {
    if ((c >= 'A' && c <= 'Z') || IsDigit(c)) short_form += c;
  }
  return short_form;
}

// Only the full and the short form match, in either case: "TIMebase" takes "TIM" and "timebase"
// but not "TIMEB".
bool MatchesMnemonic(std::string_view sent, std::string_view pattern) {
  return SameText(sent, pattern) || SameText(sent, ShortForm(pattern));
}

std::vector<std::string_view> SplitUnits(std::string_view message) {
  std::vector<std::string_view> units;
  std::size_t start = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '"' || c == '\'') {
      std::size_t close = message.find(c, i + 1);
      // An unclosed string hides all later semicolons, so the rest stays in the last unit, where
      // parsing can report it.
      if (close == std::string_view::npos) break;
      i = close;  // a doubled quote closes and opens again
    } else if (c == '#' && i + 1 < message.size() && message[i + 1] >= '1' && message[i + 1] <= '9') {
      std::size_t count = static_cast<std::size_t>(message[i + 1] - '0');
      std::size_t length = 0;
      // Makes sure the length digits lie inside the message, which also keeps the subtraction
      // below from wrapping.
      bool digits = i + 2 + count <= message.size();
      for (std::size_t k = 0; digits && k < count; ++k) {
        char d = message[i + 2 + k];
        digits = IsDigit(d);
        length = length * 10 + static_cast<std::size_t>(d - '0');
      }
      // Without a proper length the '#' is an ordinary character and scanning goes on behind it.
      if (!digits) continue;
      if (length > message.size() - (i + 2 + count)) break;
      // Lands on the block's last byte, and the loop's ++i steps past it. With "#13a;b" at 0, i
      // becomes 0 + 1 + 1 + 3 = 5, the b.
      i = i + 1 + count + length;
    } else if (c == ';') {
      units.push_back(message.substr(start, i - start));
      start = i + 1;
    }
  }
  // The tail is added even when empty, so there is at least one unit; ParseUnit answers nullopt
  // for blank ones.
  units.push_back(message.substr(start));
  return units;
}

std::optional<Unit> ParseUnit(std::string_view text) {
  Reader in(text);
  in.SkipSpace();
  if (in.AtEnd()) return std::nullopt;
  Unit unit;
  if (in.Peek() == '*') {
    in.Next();
    unit.common = true;
    unit.nodes.push_back(ReadMnemonic(in));
  } else {
    if (in.Peek() == ':') {
      in.Next();
      unit.absolute = true;
    }
    unit.nodes.push_back(ReadMnemonic(in));
    while (in.Peek() == ':') {
      in.Next();
      unit.nodes.push_back(ReadMnemonic(in));
    }
  }
  if (in.Peek() == '?') {
    in.Next();
    unit.query = true;
  }
  if (in.AtEnd()) return unit;
  if (!IsSpace(in.Peek())) {
    // A letter or digit straight after the question mark, as in "IDN?X", is a syntax error;
    // anything else, as in "FREQ,5", is a wrong separator.
    throw Failure(IsAlpha(in.Peek()) || IsDigit(in.Peek()) ? kSyntaxError : kInvalidSeparator);
  }
  in.SkipSpace();
  if (in.AtEnd()) return unit;
  for (;;) {
    // A comma commits to another parameter, so "1," comes back here at the end of the text and
    // ReadParameter refuses it.
    unit.parameters.push_back(ReadParameter(in));
    in.SkipSpace();
    if (in.AtEnd()) return unit;
    if (in.Peek() != ',') throw Failure(kInvalidSeparator);
    in.Next();
    in.SkipSpace();
  }
}

double SuffixFactor(std::string_view suffix, Si unit) {
  // Comes before the kNone test so that a plain number passes for a setting without a unit.
  if (suffix.empty()) return 1;
  if (unit == Si::kNone) throw Failure(kSuffixNotAllowed);
  std::string_view name;
  switch (unit) {
    case Si::kHertz:
      name = "HZ";
      // M alone means milli in the table, so mega for hertz, and for ohms below, has to be caught
      // before the lookup. "MV" still gives 1e-3 and "MAV" 1e6.
      if (SameText(suffix, "MHZ")) return 1e6;
      break;
    case Si::kVolt:
      name = "V";
      break;
    case Si::kAmpere:
      name = "A";
      if (SameText(suffix, "MA")) return 1e-3;
      break;
    case Si::kOhm:
      name = "OHM";
      if (SameText(suffix, "MOHM")) return 1e6;
      break;
    case Si::kSecond:
      name = "S";
      break;
    case Si::kNone:
      break;
  }
  // The size test must come first: a suffix shorter than the unit name would make the subtraction
  // wrap and substr throw.
  if (suffix.size() < name.size() || !SameText(suffix.substr(suffix.size() - name.size()), name)) {
    throw Failure(kInvalidSuffix);
  }
  std::string_view prefix = suffix.substr(0, suffix.size() - name.size());
  if (prefix.empty()) return 1;
  for (const Multiplier& m : kMultipliers) {
    // The whole prefix has to match: "KHZ" leaves "K" and gives 1e3, while "KKHZ" matches nothing
    // and is refused.
    if (SameText(prefix, m.name)) return m.factor;
  }
  throw Failure(kInvalidSuffix);
}

}  // namespace scpi
