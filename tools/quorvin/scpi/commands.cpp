#include "tools/quorvin/scpi/commands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

#include "tools/quorvin/scpi/format.h"

namespace scpi {

namespace {

using Kind = Parameter::Kind;

// ---- Parameters ---------------------------------------------------------------------------------------

void Count(const Call& call, std::size_t least, std::size_t most) {
  // Handlers call this before they index the parameters; without it call.parameters[0] could be
  // read from an empty list.
  if (call.parameters.size() < least) throw Failure(kMissingParameter);
  if (call.parameters.size() > most) throw Failure(kParameterNotAllowed);
}

// Null stands for a parameter that was left out. The pointer refers into the call's own list, so
// it must not outlive the call.
const Parameter* Optional(const Call& call, std::size_t index) {
  return index < call.parameters.size() ? &call.parameters[index] : nullptr;
}

// Needs an unquoted word: the quoted string "MIN" is a different kind and does not match.
bool IsWord(const Parameter& p, std::string_view pattern) {
  return p.kind == Kind::kCharacter && MatchesMnemonic(p.text, pattern);
}

// A numeric value: a number (with a suffix in `unit`), or MINimum, MAXimum, DEFault. Outside the limits:
// -222.
double Number(const Parameter& p, Si unit, const Limits& limits) {
  if (p.kind == Kind::kCharacter) {
    if (IsWord(p, "MINimum")) return limits.minimum;
    if (IsWord(p, "MAXimum")) return limits.maximum;
    if (IsWord(p, "DEFault")) return limits.preset;
    throw Failure(kIllegalParameterValue, "a number, MIN, MAX or DEF");
  }
  if (p.kind != Kind::kNumber) throw Failure(kDataTypeError, "a number");
  // The suffix is applied before the limits are compared, so 1.5 with a factor of 1000 is checked
  // as 1500.
  double value = p.number * SuffixFactor(p.suffix, unit);
  // The finite test is needed besides the limits: NaN compares false against both, and PlainNumber
  // passes infinite limits that would let infinity through.
  if (!std::isfinite(value) || value < limits.minimum || value > limits.maximum) {
    throw Failure(kDataOutOfRange);
  }
  return value;
}

// A number (with a suffix in `unit`) where there are no limits to name: the instrument checks it.
double PlainNumber(const Parameter& p, Si unit) {
  // Words are refused here, before Number could answer MIN or MAX with the infinite limits below.
  if (p.kind == Kind::kCharacter) throw Failure(kIllegalParameterValue, "a number");
  return Number(p, unit, {-INFINITY, INFINITY, 0});
}

// An integer (a number is rounded to the nearest, as SCPI does for integer settings).
long long Integer(const Parameter& p) {
  if (p.kind != Kind::kNumber) throw Failure(kDataTypeError, "an integer");
  // The factor is not used; the call can matter only by throwing on a suffix.
  SuffixFactor(p.suffix, Si::kNone);
  double value = std::round(p.number);
  // Spans the signed and unsigned 32-bit ranges together, for settings written either way. The
  // condition is negated so that NaN fails too. Rounding comes first and takes halves away from
  // zero: 2.5 gives 3, -2.5 gives -3.
  if (!(value >= -2147483648.0 && value <= 4294967295.0)) throw Failure(kDataOutOfRange);
  return static_cast<long long>(value);
}

// An integer from `least` to `most`, or MINimum, MAXimum (the ends) or DEFault (`preset`).
long long IntegerIn(const Parameter& p, long long least, long long most, long long preset) {
  if (IsWord(p, "MINimum")) return least;
  if (IsWord(p, "MAXimum")) return most;
  if (IsWord(p, "DEFault")) return preset;
  if (p.kind == Kind::kCharacter) throw Failure(kIllegalParameterValue, "a number, MIN, MAX or DEF");
  const long long value = Integer(p);
  if (value < least || value > most) throw Failure(kDataOutOfRange);
  return value;
}

// The query forms "X? MIN" and "X? MAX" of an integer setting: the end, or none for a plain query.
std::optional<long long> IntegerLimitQuery(const Call& call, long long least, long long most) {
  Count(call, 0, 1);
  const Parameter* p = Optional(call, 0);
  if (!p) return std::nullopt;
  if (IsWord(*p, "MINimum")) return least;
  if (IsWord(*p, "MAXimum")) return most;
  throw Failure(kIllegalParameterValue, "MIN or MAX");
}

// A number handed to the instrument layer's input rules, which take it whole or refuse it (never rounded):
// its value as a text of their grammar ("12", "-1", "12.4", "1e+20"), whatever form of IEEE 488.2 it was
// sent in. A string, a word or a block is no number: a type error; so is a suffix.
std::string RuleNumber(const Parameter& p) {
  if (p.kind != Kind::kNumber) throw Failure(kDataTypeError, "a number");
  if (!p.suffix.empty()) throw Failure(kSuffixNotAllowed);
  char text[32];
  const double whole = std::trunc(p.number);
  const auto [end, error] = whole == p.number && std::fabs(whole) < 9.2e18
                                ? std::to_chars(text, text + sizeof text, static_cast<long long>(whole))
                                : std::to_chars(text, text + sizeof text, p.number);
  if (error != std::errc()) throw Failure(kDataOutOfRange);
  return std::string(text, end);
}

// ON, OFF, or a number: 0 is off, any other value (rounded) on.
bool OnOff(const Parameter& p) {
  if (IsWord(p, "ON")) return true;
  if (IsWord(p, "OFF")) return false;
  if (p.kind == Kind::kNumber) {
    SuffixFactor(p.suffix, Si::kNone);
    // 0.4 rounds to 0 and is off; 0.5 rounds to 1 and is on, as is -1.
    return std::round(p.number) != 0;
  }
  throw Failure(kIllegalParameterValue, "ON, OFF, 1 or 0");
}

// Returns the position of the first pattern that matches. Callers use it as an index or compare it
// with a position, so the order of `words` is part of the meaning.
template <std::size_t N>
std::size_t Choice(const Parameter& p, const std::array<std::string_view, N>& words) {
  if (p.kind != Kind::kCharacter) throw Failure(kDataTypeError);
  for (std::size_t i = 0; i < N; ++i) {
    if (MatchesMnemonic(p.text, words[i])) return i;
  }
  throw Failure(kIllegalParameterValue);
}

// The query forms "FREQ? MIN" and "FREQ? MAX": the limit, or none for a plain query.
std::optional<double> LimitQuery(const Call& call, const Limits& limits) {
  // Checks the count itself, so query handlers that start with LimitQuery need no Count of their
  // own.
  Count(call, 0, 1);
  const Parameter* p = Optional(call, 0);
  if (!p) return std::nullopt;
  if (IsWord(*p, "MINimum")) return limits.minimum;
  if (IsWord(*p, "MAXimum")) return limits.maximum;
  if (IsWord(*p, "DEFault")) return limits.preset;
  throw Failure(kIllegalParameterValue, "MIN, MAX or DEF");
}

// ---- Common commands and SYSTem -----------------------------------------------------------------------

// A field of *IDN?, which must not hold the answer's separators.
std::string IdentityField(std::string_view text) {
  std::string field;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // A separator becomes a blank rather than vanishing, so the field keeps its length. The
    // unsigned copy keeps bytes from 0x80 up out of the control-character test on platforms where
    // char is signed.
    field += (u < 0x20 || u > 0x7E || c == ',' || c == ';' || c == '"' || c == '\'') ? ' ' : c;
  }
  // An empty field is answered as 0, so that the reply keeps its four comma-separated parts.
  return field.empty() ? "0" : field;
}

uint8_t Mask(const Call& call) {
  Count(call, 1, 1);
  return static_cast<uint8_t>(IntegerIn(call.parameters[0], 0, 255, 0));
}

// The entries of the error queue, oldest first, each as `format` writes it, separated by commas; the queue
// is emptied. An empty queue answers its "no error" entry.
template <typename Format>
std::string AllErrors(Status& status, Format&& format) {
  std::string all;
  do {
    if (!all.empty()) all += ',';
    all += format(status.Pop());
  } while (!status.Queue().empty());
  return all;
}

void AddCommon(Tree& tree) {
  tree.Add(
      "*IDN", true,
      [](Call& call) {
        Count(call, 0, 0);
        Identity id = call.instrument.Identify();
        call.answer = std::string(kManufacturer) + "," + IdentityField(id.model) + "," +
                      IdentityField(id.serial) + "," + IdentityField(id.build);
      },
      true);
  tree.Add("*RST", false, [](Call& call) {
    Count(call, 0, 0);
    call.instrument.Reset();
  });
  tree.Add("*CLS", false, [](Call& call) {
    Count(call, 0, 0);
    call.status.Clear();
  });
  tree.Add("*ESE", false, [](Call& call) { call.status.SetEventEnable(Mask(call)); });
  tree.Add("*ESE", true, [](Call& call) {
    Count(call, 0, 0);
    call.answer = Nr1(call.status.EventEnable());
  });
  tree.Add("*ESR", true, [](Call& call) {
    Count(call, 0, 0);
    call.answer = Nr1(call.status.TakeEvents());
  });
  tree.Add("*SRE", false, [](Call& call) { call.status.SetServiceEnable(Mask(call)); });
  tree.Add("*SRE", true, [](Call& call) {
    Count(call, 0, 0);
    call.answer = Nr1(call.status.ServiceEnable());
  });
  tree.Add("*STB", true, [](Call& call) {
    Count(call, 0, 0);
    call.answer = Nr1(call.status.StatusByte(call.message_available));
  });
  // Every command finishes before the next starts, so operations are complete at once.
  tree.Add("*OPC", false, [](Call& call) {
    Count(call, 0, 0);
    call.status.SetEvent(kOperationComplete);
  });
  tree.Add("*OPC", true, [](Call& call) {
    Count(call, 0, 0);
    call.answer = "1";
  });
  tree.Add("*WAI", false, [](Call& call) { Count(call, 0, 0); });
  tree.Add("*TST", true, [](Call& call) {
    Count(call, 0, 0);
    call.answer = Nr1(call.instrument.SelfTest());
  });
  // The device trigger: the meter takes a reading, which FETCh? then answers.
  tree.Add("*TRG", false, [](Call& call) {
    Count(call, 0, 0);
    call.connection.last_reading = call.instrument.ReadMeter();
  });

  tree.Add(
      "SYSTem:ERRor[:NEXT]", true,
      [](Call& call) {
        Count(call, 0, 0);
        Entry entry = call.status.Pop();
        call.answer = Nr1(entry.code) + "," + Quoted(entry.text);
      },
      true);
  tree.Add(
      "SYSTem:ERRor:ALL", true,
      [](Call& call) {
        Count(call, 0, 0);
        call.answer =
            AllErrors(call.status, [](const Entry& e) { return Nr1(e.code) + "," + Quoted(e.text); });
      },
      true);
  tree.Add(
      "SYSTem:ERRor:CODE[:NEXT]", true,
      [](Call& call) {
        Count(call, 0, 0);
        call.answer = Nr1(call.status.Pop().code);
      },
      true);
  tree.Add(
      "SYSTem:ERRor:CODE:ALL", true,
      [](Call& call) {
        Count(call, 0, 0);
        call.answer = AllErrors(call.status, [](const Entry& e) { return Nr1(e.code); });
      },
      true);
  tree.Add("SYSTem:ERRor:COUNt", true, [](Call& call) {
    Count(call, 0, 0);
    call.answer = Nr1(static_cast<long long>(call.status.Queue().size()));
  });
  tree.Add("SYSTem:VERSion", true, [](Call& call) {
    Count(call, 0, 0);
    call.answer = "1999.0";
  });
  tree.Add(
      "SYSTem:TOKen", false,
      [](Call& call) {
        Count(call, 1, 1);
        const Parameter& p = call.parameters[0];
        if (p.kind != Kind::kString) throw Failure(kDataTypeError, "the token as a quoted string");
        Connection& c = call.connection;
        if (!c.check_token || c.check_token(p.text)) {
          c.authorised = true;
          c.wrong_tokens = 0;
          return;
        }
        // A client that guesses is cut off after a few tries.
        if (++c.wrong_tokens >= 3) c.close = true;
        throw Failure(kIllegalParameterValue, "wrong token");
      },
      true);
}

// ---- STATus ---------------------------------------------------------------------------------------------

struct RegisterPaths {
  std::string_view name;
  Register& (*of)(Status&);
};
constexpr std::array kRegisters{
    RegisterPaths{"STATus:OPERation", [](Status& s) -> Register& { return s.Operation(); }},
    RegisterPaths{"STATus:QUEStionable", [](Status& s) -> Register& { return s.Questionable(); }},
};

// A register's mask: 0 to 65535 (MIN, MAX, DEF 0), bit 15 unused.
uint16_t RegisterMask(const Call& call) {
  Count(call, 1, 1);
  return static_cast<uint16_t>(IntegerIn(call.parameters[0], 0, 65535, 0) & kRegisterBits);
}

void AddStatus(Tree& tree) {
  for (const RegisterPaths& paths : kRegisters) {
    const std::string name(paths.name);
    auto of = paths.of;
    tree.Add(name + "[:EVENt]", true, [of](Call& call) {
      Count(call, 0, 0);
      Register& r = of(call.status);
      call.answer = Nr1(std::exchange(r.event, uint16_t{0}));  // reading clears it
    });
    tree.Add(name + ":CONDition", true, [of](Call& call) {
      Count(call, 0, 0);
      call.answer = Nr1(of(call.status).condition);
    });
    // The enable mask and the two transition filters, each set and read the same way.
    using Field = uint16_t Register::*;
    for (const auto& [suffix, field] : {std::pair<const char*, Field>{":ENABle", &Register::enable},
                                        std::pair<const char*, Field>{":PTRansition", &Register::positive},
                                        std::pair<const char*, Field>{":NTRansition", &Register::negative}}) {
      tree.Add(name + suffix, false,
               [of, field](Call& call) { of(call.status).*field = RegisterMask(call); });
      tree.Add(name + suffix, true, [of, field](Call& call) {
        Count(call, 0, 0);
        call.answer = Nr1(of(call.status).*field);
      });
    }
  }
  tree.Add("STATus:PRESet", false, [](Call& call) {
    Count(call, 0, 0);
    call.status.Operation().Preset();
    call.status.Questionable().Preset();
  });
}

// ---- The meter ----------------------------------------------------------------------------------------

struct MeterPaths {
  MeterFunction function;
  std::string_view measure;  // under MEASure, CONFigure and SENSe
  std::string_view name;     // CONFigure? answers it
  Si unit;
};
// Has static storage, which the handlers rely on: they capture a reference to their row and run
// long after the loop that registered them. The `measure` text is spliced into longer patterns, so
// "VOLTage[:DC]" yields "SENSe:VOLTage[:DC]:RANGe[:UPPer]".
constexpr std::array kMeter{
    MeterPaths{MeterFunction::kVoltageDc, "VOLTage[:DC]", "VOLT", Si::kVolt},
    MeterPaths{MeterFunction::kVoltageAc, "VOLTage:AC", "VOLT:AC", Si::kVolt},
    MeterPaths{MeterFunction::kCurrentDc, "CURRent[:DC]", "CURR", Si::kAmpere},
    MeterPaths{MeterFunction::kCurrentAc, "CURRent:AC", "CURR:AC", Si::kAmpere},
    MeterPaths{MeterFunction::kResistance, "RESistance", "RES", Si::kOhm},
};

// A range given as MEASure's or CONFigure's first parameter, or to SENSe:...:RANGe: the smallest manual
// range that holds the value; none (auto-ranging) for AUTO (MEASure and CONFigure only) and DEF.
std::optional<double> ChooseRange(Call& call, const MeterPaths& meter, const Parameter& p,
                                  bool auto_allowed) {
  // An empty result means auto-ranging, not an error. When AUTO is not allowed, it falls through
  // to PlainNumber, which refuses it as a word.
  if ((auto_allowed && IsWord(p, "AUTO")) || IsWord(p, "DEFault")) return std::nullopt;
  std::vector<double> ranges = call.instrument.MeterRanges(meter.function);
  // Has to precede front() and back(), which are undefined on an empty list.
  if (ranges.empty()) throw Failure(kSettingsConflict, "this function has no manual ranges");
  if (IsWord(p, "MINimum")) return ranges.front();
  if (IsWord(p, "MAXimum")) return ranges.back();
  // The sign is dropped, as a range covers both polarities: -3 selects the same range as 3.
  double value = PlainNumber(p, meter.unit);
  double magnitude = std::fabs(value);
  // Takes the first range that fits, so MeterRanges has to list them in ascending order, as the
  // use of front() for MIN and back() for MAX also assumes. The factor allows one part in a
  // million for rounding: a range of 0.3 accepts up to 0.3000003.
  auto range =
      std::find_if(ranges.begin(), ranges.end(), [&](double r) { return magnitude <= r * 1.000001; });
  if (range == ranges.end()) throw Failure(kDataOutOfRange);
  return *range;
}

void ApplyRange(Call& call, const MeterPaths& meter, std::optional<double> range) {
  if (range) {
    call.instrument.SetMeterRange(meter.function, *range);
  } else {
    call.instrument.SetMeterAutoRange(meter.function, true);
  }
}

// MEASure and CONFigure take [<range>|AUTO|MIN|MAX|DEF[,<resolution>|MIN|MAX|DEF]]; the resolution is the
// instrument's own and cannot be chosen, so only its keywords are taken. Everything is checked before the
// instrument is touched.
void Configure(Call& call, const MeterPaths& meter) {
  Count(call, 0, 2);
  // The second parameter is checked before the first, so when both are wrong the resolution is the
  // one reported.
  if (const Parameter* resolution = Optional(call, 1)) {
    if (!IsWord(*resolution, "DEFault") && !IsWord(*resolution, "MINimum") &&
        !IsWord(*resolution, "MAXimum")) {
      throw Failure(kIllegalParameterValue, "the resolution is fixed: DEF");
    }
  }
  const Parameter* given = Optional(call, 0);
  std::optional<double> range;
  if (given) range = ChooseRange(call, meter, *given, true);
  // The function is selected before its range is applied. With no range parameter, nothing further
  // is set here; AUTO and DEF reach ApplyRange as an empty range and turn auto-ranging on.
  call.instrument.ConfigureMeter(meter.function);
  if (given) ApplyRange(call, meter, range);
}

std::string Read(Call& call) {
  Reading reading = call.instrument.ReadMeter();
  // Kept for FETCh?, which repeats it without measuring. If ReadMeter throws, the earlier reading
  // stays in place.
  call.connection.last_reading = reading;
  // An overload is answered with the fixed kOverload text, and the reading's value is left out.
  return reading.overload ? std::string(kOverload) : Nr3(reading.value);
}

// Registers six commands for each row of kMeter, then the three queries that apply to whichever
// function is selected. MEASure? is CONFigure followed by a read, so both share Configure and
// accept the same parameters.
void AddMeter(Tree& tree) {
  for (const MeterPaths& meter : kMeter) {
    std::string measure(meter.measure);
    tree.Add("MEASure:" + measure, true, [&meter](Call& call) {
      Configure(call, meter);
      call.answer = Read(call);
    });
    tree.Add("CONFigure:" + measure, false, [&meter](Call& call) { Configure(call, meter); });
    std::string range = "SENSe:" + measure + ":RANGe";
    tree.Add(range + "[:UPPer]", false, [&meter](Call& call) {
      Count(call, 1, 1);
      std::optional<double> range = ChooseRange(call, meter, call.parameters[0], false);
      // The range is empty here for DEF alone, which turns auto-ranging on; a chosen range is
      // followed by an explicit switch to manual, so that the meter stays on it.
      ApplyRange(call, meter, range);
      if (range) call.instrument.SetMeterAutoRange(meter.function, false);
    });
    tree.Add(range + "[:UPPer]", true, [&meter](Call& call) {
      Count(call, 0, 1);
      // A query with MIN or MAX answers from the list of ranges and returns early; the plain query
      // below reports the range in use.
      if (const Parameter* p = Optional(call, 0)) {
        std::vector<double> ranges = call.instrument.MeterRanges(meter.function);
        if (ranges.empty()) throw Failure(kSettingsConflict, "this function has no manual ranges");
        if (IsWord(*p, "MINimum")) {
          call.answer = Nr3(ranges.front());
        } else if (IsWord(*p, "MAXimum")) {
          call.answer = Nr3(ranges.back());
        } else {
          throw Failure(kIllegalParameterValue, "MIN or MAX");
        }
        return;
      }
      call.answer = Nr3(call.instrument.MeterRange(meter.function));
    });
    tree.Add(range + ":AUTO", false, [&meter](Call& call) {
      Count(call, 1, 1);
      call.instrument.SetMeterAutoRange(meter.function, OnOff(call.parameters[0]));
    });
    tree.Add(range + ":AUTO", true, [&meter](Call& call) {
      Count(call, 0, 0);
      call.answer = Boolean(call.instrument.MeterAutoRange(meter.function));
    });
  }
  tree.Add("CONFigure", true, [](Call& call) {
    Count(call, 0, 0);
    MeterFunction function = call.instrument.MeterMode();
    // Finds the row whose function is in use and answers with its short name, quoted: "VOLT:AC"
    // for AC voltage.
    for (const MeterPaths& meter : kMeter) {
      if (meter.function == function) call.answer = Quoted(meter.name);
    }
  });
  tree.Add("READ", true, [](Call& call) {
    Count(call, 0, 0);
    call.answer = Read(call);
  });
  tree.Add("FETCh", true, [](Call& call) {
    Count(call, 0, 0);
    // The reading belongs to the connection, so one client's measurement does not satisfy another
    // client's FETCh?.
    if (!call.connection.last_reading) throw Failure(kDataStale, "no reading taken yet: READ? or MEASure?");
    const Reading& reading = *call.connection.last_reading;
    call.answer = reading.overload ? std::string(kOverload) : Nr3(reading.value);
  });
}

// ---- The generator ------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> kShapes{"SINusoid", "SQUare", "TRIangle"};

void AddGenerator(Tree& tree) {
  tree.Add("[SOURce:]FREQuency[:CW]", false, [](Call& call) {
    Count(call, 1, 1);
    call.instrument.SetFrequency(Number(call.parameters[0], Si::kHertz, call.instrument.FrequencyLimits()));
  });
  // What plays: for MIN, MAX and DEF, what setting them would play.
  tree.Add("[SOURce:]FREQuency[:CW]", true, [](Call& call) {
    std::optional<double> limit = LimitQuery(call, call.instrument.FrequencyLimits());
    call.answer = Nr3(limit ? call.instrument.PlayedFrequency(*limit) : call.instrument.Frequency());
  });
  tree.Add("[SOURce:]FUNCtion[:SHAPe]", false, [](Call& call) {
    Count(call, 1, 1);
    static constexpr std::array kMade{Shape::kSine, Shape::kSquare, Shape::kTriangle};
    call.instrument.SetShape(kMade[Choice(call.parameters[0], kShapes)]);
  });
  tree.Add("[SOURce:]FUNCtion[:SHAPe]", true, [](Call& call) {
    Count(call, 0, 0);
    switch (call.instrument.CurrentShape()) {
      case Shape::kSine:
        call.answer = "SIN";
        break;
      case Shape::kSquare:
        call.answer = "SQU";
        break;
      case Shape::kTriangle:
        call.answer = "TRI";
        break;
      case Shape::kArbitrary:
        call.answer = "USER";
        break;
    }
  });
  tree.Add("[SOURce:]VOLTage[:LEVel][:IMMediate][:AMPLitude]", false, [](Call& call) {
    Count(call, 1, 1);
    call.instrument.SetAmplitude(Number(call.parameters[0], Si::kVolt, call.instrument.AmplitudeLimits()));
  });
  tree.Add("[SOURce:]VOLTage[:LEVel][:IMMediate][:AMPLitude]", true, [](Call& call) {
    std::optional<double> limit = LimitQuery(call, call.instrument.AmplitudeLimits());
    call.answer = Nr3(limit ? *limit : call.instrument.Amplitude());
  });
  tree.Add("OUTPut[:STATe]", false, [](Call& call) {
    Count(call, 1, 1);
    call.instrument.SetOutput(OnOff(call.parameters[0]));
  });
  tree.Add("OUTPut[:STATe]", true, [](Call& call) {
    Count(call, 0, 0);
    call.answer = Boolean(call.instrument.Output());
  });
  // The samples as 16-bit unsigned numbers, low byte first, as the instrument takes them.
  tree.Add("[SOURce:]DATA[:ARBitrary]", false, [](Call& call) {
    Count(call, 1, 1);
    const Parameter& p = call.parameters[0];
    if (p.kind != Kind::kBlock) throw Failure(kDataTypeError, "a definite-length block of 16-bit samples");
    if (p.text.empty() || p.text.size() % 2 != 0) {
      throw Failure(kInvalidBlockData, "an even number of bytes: 16-bit samples, low byte first");
    }
    if (p.text.size() / 2 > call.instrument.MostSamples()) {
      throw Failure(kTooMuchData, "at most " + std::to_string(call.instrument.MostSamples()) + " samples");
    }
    std::vector<uint16_t> samples(p.text.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<uint16_t>(static_cast<unsigned char>(p.text[2 * i]) |
                                         static_cast<unsigned char>(p.text[2 * i + 1]) << 8);
    }
    call.instrument.LoadWaveform(samples);
  });
}

// ---- The scope ----------------------------------------------------------------------------------------

enum class Form { kNumber, kWord, kBoolean };

// `form` decides how a parameter is read and how the query is answered; `unit` is used for kNumber
// rows and is kNone in the others.
struct ScopePaths {
  ScopeSetting setting;
  std::string_view pattern;
  Form form;
  Si unit;
};
// The handlers keep references to these rows, so the table has to live as long as the command
// tree. A row here is enough to add a setting with its command, its query and both :CODE forms.
constexpr std::array kScope{
    ScopePaths{ScopeSetting::kTimebaseScale, "TIMebase:SCALe", Form::kNumber, Si::kSecond},
    ScopePaths{ScopeSetting::kChannelScale, "CHANnel<n>:SCALe", Form::kNumber, Si::kVolt},
    ScopePaths{ScopeSetting::kChannelCoupling, "CHANnel<n>:COUPling", Form::kWord, Si::kNone},
    ScopePaths{ScopeSetting::kChannelDisplay, "CHANnel<n>:DISPlay", Form::kBoolean, Si::kNone},
    ScopePaths{ScopeSetting::kTriggerSource, "TRIGger[:SEQuence]:SOURce", Form::kWord, Si::kNone},
    ScopePaths{ScopeSetting::kTriggerSlope, "TRIGger[:SEQuence]:SLOPe", Form::kWord, Si::kNone},
    ScopePaths{ScopeSetting::kTriggerLevel, "TRIGger[:SEQuence]:LEVel", Form::kNumber, Si::kVolt},
    ScopePaths{ScopeSetting::kTriggerSweep, "TRIGger[:SEQuence]:SWEep", Form::kWord, Si::kNone},
};

// Gives 0 for a header without a numeric suffix, such as TIMebase:SCALe, and otherwise the channel
// counted from 1. On an instrument with two channels, 0 and 3 are refused as header suffixes, not
// as parameters.
int Channel(const Call& call, const ScopePaths& scope) {
  if (call.suffixes.empty()) return 0;
  int channel = call.suffixes[0];
  if (channel < 1 || channel > call.instrument.ScopeChannels()) throw Failure(kHeaderSuffixOutOfRange);
  (void)scope;
  return channel;
}

// Changes a to z alone, independent of the locale, so "dc" reaches the instrument as "DC".
std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// MINimum or MAXimum of a number-form setting: the smallest or largest of its values; none for another
// word.
std::optional<double> ScopeLimit(Call& call, const ScopePaths& scope, const Parameter& p) {
  const bool least = IsWord(p, "MINimum");
  if (!least && !IsWord(p, "MAXimum")) return std::nullopt;
  std::vector<double> values = call.instrument.ScopeValues(scope.setting);
  if (values.empty()) throw Failure(kIllegalParameterValue, "no values to choose from: use the :CODE form");
  return least ? values.front() : values.back();
}

void AddScope(Tree& tree) {
  for (const ScopePaths& scope : kScope) {
    std::string pattern(scope.pattern);
    tree.Add(pattern, false, [&scope](Call& call) {
      int channel = Channel(call, scope);
      Count(call, 1, 1);
      const Parameter& p = call.parameters[0];
      Meaning meaning;
      switch (scope.form) {
        case Form::kNumber:
          if (std::optional<double> limit = ScopeLimit(call, scope, p)) {
            meaning = *limit;
          } else {
            meaning = PlainNumber(p, scope.unit);
          }
          break;
        case Form::kWord:
          if (p.kind != Kind::kCharacter) throw Failure(kDataTypeError);
          meaning = Upper(p.text);
          break;
        case Form::kBoolean:
          meaning = std::string(OnOff(p) ? "ON" : "OFF");
          break;
      }
      call.instrument.SetScopeMeaning(scope.setting, channel, meaning);
    });
    tree.Add(pattern, true, [&scope](Call& call) {
      int channel = Channel(call, scope);
      Count(call, 0, scope.form == Form::kNumber ? 1 : 0);
      if (const Parameter* p = Optional(call, 0)) {
        const std::optional<double> limit = ScopeLimit(call, scope, *p);
        if (!limit) throw Failure(kIllegalParameterValue, "MIN or MAX");
        call.answer = Nr3(*limit);
        return;
      }
      Meaning meaning = call.instrument.ScopeMeaning(scope.setting, channel);
      if (const double* number = std::get_if<double>(&meaning)) {
        call.answer = Nr3(*number);
      } else {
        const std::string& word = std::get<std::string>(meaning);
        call.answer = scope.form == Form::kBoolean ? Boolean(word == "ON") : word;
      }
    });
    // Codes from 0 to the field's largest (MIN and MAX); the instrument checks a number.
    tree.Add(pattern + ":CODE", false, [&scope](Call& call) {
      int channel = Channel(call, scope);
      Count(call, 1, 1);
      const Parameter& p = call.parameters[0];
      std::string code = "0";
      if (IsWord(p, "MAXimum")) {
        code = std::to_string(call.instrument.ScopeCodeMost(scope.setting));
      } else if (!IsWord(p, "MINimum")) {
        code = RuleNumber(p);
      }
      call.instrument.SetScopeCode(scope.setting, channel, code);
    });
    tree.Add(pattern + ":CODE", true, [&scope](Call& call) {
      int channel = Channel(call, scope);
      if (call.parameters.size() == 1) {
        const auto limit = IntegerLimitQuery(call, 0, call.instrument.ScopeCodeMost(scope.setting));
        call.answer = Nr1(*limit);
        return;
      }
      Count(call, 0, 0);
      call.answer = Nr1(call.instrument.ScopeCode(scope.setting, channel));
    });
  }
  tree.Add("RUN", false, [](Call& call) {
    Count(call, 0, 0);
    call.instrument.Scope(ScopeAction::kRun);
  });
  tree.Add("STOP", false, [](Call& call) {
    Count(call, 0, 0);
    call.instrument.Scope(ScopeAction::kStop);
  });
  tree.Add("AUToscale", false, [](Call& call) {
    Count(call, 0, 0);
    call.instrument.Scope(ScopeAction::kAutoscale);
  });
}

// ---- The screen and the controls ----------------------------------------------------------------------

void ScreenBlock(Call& call) {
  // Serves both HCOPy:SDUMp:DATA? and DISPlay:DATA?. BMP is the format when none is named, and
  // Choice's index 0 refers to it in kFormats.
  Count(call, 0, 1);
  ImageFormat format = ImageFormat::kBmp;
  if (const Parameter* p = Optional(call, 0)) {
    static constexpr std::array<std::string_view, 2> kFormats{"BMP", "PNG"};
    format = Choice(*p, kFormats) == 0 ? ImageFormat::kBmp : ImageFormat::kPng;
  }
  call.answer = Block(call.instrument.Screen(format));
}

void Control(Call& call, bool confirmed) {
  Count(call, 1, 16);
  const Parameter& name = call.parameters[0];
  if (name.kind != Kind::kCharacter && name.kind != Kind::kString) {
    throw Failure(kDataTypeError, "the control's name first");
  }
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < call.parameters.size(); ++i)
    arguments.push_back(RuleNumber(call.parameters[i]));
  call.instrument.CallControl(name.text, arguments, confirmed);
}

void AddOthers(Tree& tree) {
  tree.Add("HCOPy:SDUMp:DATA", true, ScreenBlock);
  tree.Add("DISPlay:DATA", true, ScreenBlock);
  // The two headers differ just in the `confirmed` flag, which lets CallControl distinguish a
  // plain request from an explicitly confirmed one.
  tree.Add("QUORvin:CONTrol", false, [](Call& call) { Control(call, false); });
  tree.Add("QUORvin:CONTrol:CONFirm", false, [](Call& call) { Control(call, true); });
}

Tree Build() {
  Tree tree;
  AddCommon(tree);
  AddStatus(tree);
  AddMeter(tree);
  AddGenerator(tree);
  AddScope(tree);
  AddOthers(tree);
  return tree;
}

}  // namespace

// The tree is built on the first call, which C++ guarantees to happen once even with several
// threads, and lives until the process ends. Handlers take the connection and instrument from the
// Call and capture nothing but table rows, so one tree can serve many connections.
const Tree& Commands() {
  static const Tree tree = Build();
  return tree;
}

}  // namespace scpi
