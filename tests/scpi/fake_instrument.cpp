#include "tests/scpi/fake_instrument.h"

#include <sstream>

#include "tools/quorvin/scpi/status.h"

namespace scpi::testing {

namespace {

std::string Text(double value) {
  // The stream's default format gives six significant digits and drops trailing zeros: 1000 stays
  // "1000" and 2500000 becomes "2.5e+06". Expected call texts must be written that way.
  std::ostringstream out;
  out << value;
  return out.str();
}

const char* Name(MeterFunction function) {
  switch (function) {
    case MeterFunction::kVoltageDc:
      return "VoltageDc";
    case MeterFunction::kVoltageAc:
      return "VoltageAc";
    case MeterFunction::kCurrentDc:
      return "CurrentDc";
    case MeterFunction::kCurrentAc:
      return "CurrentAc";
    case MeterFunction::kResistance:
      return "Resistance";
  }
  return "?";
}

const char* Name(ScopeSetting setting) {
  switch (setting) {
    case ScopeSetting::kTimebaseScale:
      return "TimebaseScale";
    case ScopeSetting::kChannelScale:
      return "ChannelScale";
    case ScopeSetting::kChannelCoupling:
      return "ChannelCoupling";
    case ScopeSetting::kChannelDisplay:
      return "ChannelDisplay";
    case ScopeSetting::kTriggerSource:
      return "TriggerSource";
    case ScopeSetting::kTriggerSlope:
      return "TriggerSlope";
    case ScopeSetting::kTriggerLevel:
      return "TriggerLevel";
    case ScopeSetting::kTriggerSweep:
      return "TriggerSweep";
  }
  return "?";
}

std::string Text(const Meaning& meaning) {
  // A number is printed through the overload above, so 500 us shows as "0.0005"; anything else
  // must be the string alternative, or std::get throws.
  if (const double* number = std::get_if<double>(&meaning)) return Text(*number);
  return std::get<std::string>(meaning);
}

}  // namespace

Identity FakeInstrument::Identify() {
  return {"QV-100", "SN0001", "1.2.3"};
}

// Only the frequency and the output go back to their starting values; shape, amplitude, meter and
// scope state stay, and so does the call list.
void FakeInstrument::Reset() {
  calls.push_back("Reset()");
  frequency_ = 1000;
  output_ = false;
}

void FakeInstrument::ConfigureMeter(MeterFunction function) {
  calls.push_back(std::string("ConfigureMeter(") + Name(function) + ")");
  function_ = function;
}

Reading FakeInstrument::ReadMeter() {
  calls.push_back("ReadMeter()");
  return reading;
}

std::vector<double> FakeInstrument::MeterRanges(MeterFunction function) {
  // Each list holds the upper ends of the ranges in ascending order, with AC sharing the DC list.
  // A request for 15 V is thereby expected to end in the 20 V range.
  switch (function) {
    case MeterFunction::kVoltageDc:
    case MeterFunction::kVoltageAc:
      return {0.2, 2, 20, 200, 600};
    case MeterFunction::kCurrentDc:
    case MeterFunction::kCurrentAc:
      return {0.02, 0.2, 10};
    case MeterFunction::kResistance:
      return {200, 2e3, 20e3, 200e3, 2e6, 20e6};
  }
  return {};
}

void FakeInstrument::SetMeterRange(MeterFunction function, double upper) {
  calls.push_back(std::string("SetMeterRange(") + Name(function) + "," + Text(upper) + ")");
  range_[function] = upper;
  // Choosing a range also turns autoranging off for that function alone.
  manual_[function] = true;
}

void FakeInstrument::SetMeterAutoRange(MeterFunction function, bool on) {
  calls.push_back(std::string("SetMeterAutoRange(") + Name(function) + "," + (on ? "on" : "off") + ")");
  manual_[function] = !on;
}

int FakeInstrument::SelfTest() {
  calls.push_back("SelfTest()");
  return self_test;
}

double FakeInstrument::PlayedFrequency(double hertz) {
  return hertz > 1e6 ? 1e6 * static_cast<double>(static_cast<long long>(hertz / 1e6)) : hertz;
}

void FakeInstrument::SetFrequency(double hertz) {
  calls.push_back("SetFrequency(" + Text(hertz) + ")");
  frequency_ = PlayedFrequency(hertz);
}

void FakeInstrument::SetOutput(bool on) {
  calls.push_back(std::string("SetOutput(") + (on ? "on" : "off") + ")");
  output_ = on;
}

void FakeInstrument::SetShape(Shape shape) {
  // Indexed by the enumerator's value, so the names must stand in the order of Shape.
  const char* names[] = {"sine", "square", "triangle", "arbitrary"};
  calls.push_back(std::string("SetShape(") + names[static_cast<int>(shape)] + ")");
  shape_ = shape;
}

void FakeInstrument::SetAmplitude(double volts) {
  calls.push_back("SetAmplitude(" + Text(volts) + ")");
  amplitude_ = volts;
}

void FakeInstrument::LoadWaveform(std::span<const uint16_t> samples) {
  std::string call = "LoadWaveform(";
  // The comma goes before every sample but the first: 1 and 65535 give "LoadWaveform(1,65535)",
  // and no samples give "LoadWaveform()".
  for (std::size_t i = 0; i < samples.size(); ++i) call += (i ? "," : "") + std::to_string(samples[i]);
  calls.push_back(call + ")");
  // The samples themselves live on only in the call text; loading them also selects the arbitrary
  // shape.
  shape_ = Shape::kArbitrary;
}

void FakeInstrument::SetScopeCode(ScopeSetting setting, int channel, const std::string& code) {
  const std::size_t digits = code.find_first_not_of("0123456789");
  if (code.empty() || digits != std::string::npos || code.size() > 3 || std::stoll(code) > 255)
    throw Failure(kDataOutOfRange);
  calls.push_back(std::string("SetScopeCode(") + Name(setting) + "," + std::to_string(channel) + "," + code +
                  ")");
  codes_[{setting, channel}] = std::stoll(code);
}

long long FakeInstrument::ScopeCode(ScopeSetting setting, int channel) {
  // A code never set reads as 0, because the map's operator[] creates the entry.
  return codes_[{setting, channel}];
}

void FakeInstrument::SetScopeMeaning(ScopeSetting setting, int channel, const Meaning& meaning) {
  if (setting != ScopeSetting::kTimebaseScale && setting != ScopeSetting::kTriggerSlope) {
    throw Failure(kIllegalParameterValue, "no published meanings: use the :CODE form");
  }
  calls.push_back(std::string("SetScopeMeaning(") + Name(setting) + "," + std::to_string(channel) + "," +
                  Text(meaning) + ")");
  meanings_[{setting, channel}] = meaning;
}

Meaning FakeInstrument::ScopeMeaning(ScopeSetting setting, int channel) {
  // Uses find, not operator[], so a meaning never set is refused instead of being answered with a
  // default one.
  auto found = meanings_.find({setting, channel});
  if (found == meanings_.end())
    throw Failure(kIllegalParameterValue, "no published meanings: use the :CODE form");
  return found->second;
}

std::vector<double> FakeInstrument::ScopeValues(ScopeSetting setting) {
  if (setting != ScopeSetting::kTimebaseScale)
    throw Failure(kIllegalParameterValue, "no published meanings: use the :CODE form");
  return {1e-6, 5e-4, 1};
}

void FakeInstrument::Scope(ScopeAction action) {
  const char* names[] = {"run", "stop", "autoscale"};
  calls.push_back(std::string("Scope(") + names[static_cast<int>(action)] + ")");
}

void FakeInstrument::CallControl(const std::string& name, const std::vector<std::string>& arguments,
                                 bool confirmed) {
  std::size_t arity;
  if (name == "Beep") {
    arity = 1;
  } else if (name == "WipeSettings") {
    arity = 0;
    // Confirmation comes before the argument count, so an unconfirmed wipe with stray arguments is
    // reported as protected.
    if (!confirmed) throw Failure(kCommandProtected, "WipeSettings is irreversible: QUORvin:CONTrol:CONFirm");
  } else {
    throw Failure(kIllegalParameterValue, "no control named " + name);
  }
  if (arguments.size() < arity) throw Failure(kMissingParameter);
  if (arguments.size() > arity) throw Failure(kParameterNotAllowed);
  std::string call = "CallControl(" + name;
  for (const std::string& argument : arguments) call += "," + argument;
  // A confirmed call differs in its text: "CallControl(WipeSettings,confirmed)" against
  // "CallControl(Beep,3)".
  calls.push_back(call + (confirmed ? ",confirmed)" : ")"));
}

std::vector<uint8_t> FakeInstrument::Screen(ImageFormat format) {
  calls.push_back(format == ImageFormat::kBmp ? "Screen(bmp)" : "Screen(png)");
  // Six bytes including a zero, a newline, a semicolon and 0xFF, which come through whole only if
  // the answer is handled as counted binary data and not as text.
  if (format == ImageFormat::kBmp) return {'B', 'M', 0, '\n', ';', 0xFF};
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
}

}  // namespace scpi::testing
