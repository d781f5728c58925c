#include "tools/quorvin/serve/scpi_instrument.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tools/quorvin/layer/controls.h"
#include "tools/quorvin/layer/operations.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/layer/samples.h"
#include "tools/quorvin/scpi/status.h"

namespace tool::serve {
namespace {

using scpi::Failure;

// The channel group's selectors: channels 1 and 2.
constexpr int kChannels = 2;

// A failure of the instrument, or a rule's refusal, as the connection's error queue takes it.
template <typename Action>
auto Refusing(Action&& action) -> decltype(action()) {
  try {
    return action();
  } catch (const InstrumentFailure& failure) {
    throw Failure(scpi::kHardwareError, failure.what());
  } catch (const rules::Refused& refused) {
    throw Failure(scpi::kDataOutOfRange, refused.what());
  }
}

// What a SCPI setting of the scope is among the control exports: the export, and whether its value comes
// after a selector (the channel for the channel settings; channel 1 for the trigger's slope and level).
struct ScopeControl {
  scpi::ScopeSetting setting;
  const char* export_name;
  bool selector;
};
constexpr ScopeControl kScopeControls[] = {
    {scpi::ScopeSetting::kTimebaseScale, "DSOSetTimeBase", true},
    {scpi::ScopeSetting::kChannelScale, "DSOSetVOLTDIV", true},
    {scpi::ScopeSetting::kChannelCoupling, "DSOSetCoupling", true},
    {scpi::ScopeSetting::kChannelDisplay, "DSOSetCHEnable", true},
    {scpi::ScopeSetting::kTriggerSource, "DSOSetTriggerSource", false},
    {scpi::ScopeSetting::kTriggerSlope, "DSOSetTriggerSlope", true},
    {scpi::ScopeSetting::kTriggerLevel, "DSOSetVTriggerLeverPos", true},
    {scpi::ScopeSetting::kTriggerSweep, "DSOSetTriggerSweep", false},
};

const ScopeControl& ScopeControlOf(scpi::ScopeSetting setting) {
  for (const ScopeControl& control : kScopeControls)
    if (control.setting == setting) return control;
  throw Failure(scpi::kUndefinedHeader);
}

// The selector of a scope setting: the channel (1 for the trigger's), 0 for the time base.
std::vector<uint32_t> Selectors(const ScopeControl& control, int channel) {
  if (!control.selector) return {};
  if (control.setting == scpi::ScopeSetting::kTimebaseScale) return {0};
  return {static_cast<uint32_t>(channel > 0 ? channel : 1)};
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A published label as SCPI character data: its letters and digits in upper case ("channel 1" is CHANNEL1,
// "automatic range" AUTOMATICRANGE), so that it can be sent and answered as one word.
std::string Word(const std::string& label) {
  std::string word;
  for (char c : label)
    if (std::isalnum(static_cast<unsigned char>(c)))
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// The SI value of a label such as "500us", "10mV" or "1s"; nullopt for a word ("AC", "on").
std::optional<double> LabelValue(const std::string& label) {
  const char* begin = label.c_str();
  char* end = nullptr;
  const double number = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(number)) return std::nullopt;
  std::string rest(end);
  while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  double scale = 1;
  if (rest.rfind("\xC2\xB5", 0) == 0) {
    scale = 1e-6;
    rest.erase(0, 2);
  } else if (rest.size() > 1) {
    switch (rest.front()) {
      case 'n':
        scale = 1e-9;
        break;
      case 'u':
        scale = 1e-6;
        break;
      case 'm':
        scale = 1e-3;
        break;
      case 'k':
        scale = 1e3;
        break;
      case 'M':
        scale = 1e6;
        break;
      default:
        return std::nullopt;
    }
    rest.erase(0, 1);
  }
  if (rest != "V" && rest != "s" && rest != "A" && rest != "ohm") return std::nullopt;
  return number * scale;
}

// The meanings the loaded device library publishes for `export_name`; -224 naming the :CODE form when none.
const std::vector<std::pair<uint32_t, std::string>>& Published(const DeviceMeanings& meanings,
                                                               const char* export_name) {
  const auto found = meanings.values.find(export_name);
  if (found == meanings.values.end() || found->second.empty())
    throw Failure(scpi::kIllegalParameterValue, std::string("the device library publishes no meanings of ") +
                                                    export_name + "'s values: use the :CODE form");
  return found->second;
}

const Control& ControlNamed(const char* export_name) {
  const Control* control = FindControl(export_name);
  if (control == nullptr) throw Failure(scpi::kDeviceSpecificError, std::string("no control ") + export_name);
  return *control;
}

// The controls that choose a meter function's manual range and its ranging (automatic or manual).
struct RangeControls {
  const char* range;
  const char* ranging;
};
RangeControls RangeControlsOf(scpi::MeterFunction function) {
  switch (function) {
    case scpi::MeterFunction::kVoltageDc:
    case scpi::MeterFunction::kVoltageAc:
      return {"DMMSetVoltRange", "DMMSetVoltMode"};
    case scpi::MeterFunction::kCurrentDc:
    case scpi::MeterFunction::kCurrentAc:
      return {"DMMSetCurrentRange", "DMMSetCurrentMode"};
    case scpi::MeterFunction::kResistance:
      break;
  }
  return {"DMMSetOHMRange", "DMMSetOHMMode"};
}

// The codes of `export_name` whose published labels are SI values, with those values, smallest first: empty
// where the device library publishes none (a real instrument's) or none is a plain value (the current
// ranges, whose labels name two sets).
std::vector<std::pair<uint32_t, double>> PublishedValues(const DeviceMeanings& meanings,
                                                         const char* export_name) {
  std::vector<std::pair<uint32_t, double>> values;
  const auto found = meanings.values.find(export_name);
  if (found == meanings.values.end()) return values;
  for (const auto& [code, label] : found->second)
    if (const std::optional<double> value = LabelValue(label)) values.emplace_back(code, *value);
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return values;
}

// Whether the meter's record (the server's answer for /api/meter) is of `function`.
bool Measures(const Json& meter, scpi::MeterFunction function) {
  using F = scpi::MeterFunction;
  const std::string measured = meter["function"].get<std::string>();
  const bool ac = meter["ac"].get<bool>();
  switch (function) {
    case F::kVoltageDc:
    case F::kVoltageAc:
      return measured == "voltage" && ac == (function == F::kVoltageAc);
    case F::kCurrentDc:
    case F::kCurrentAc:
      return measured == "current" && ac == (function == F::kCurrentAc);
    case F::kResistance:
      break;
  }
  return measured == "resistance";
}

const char* MeterName(scpi::MeterFunction function) {
  switch (function) {
    case scpi::MeterFunction::kVoltageDc:
    case scpi::MeterFunction::kVoltageAc:
      return "voltage";
    case scpi::MeterFunction::kCurrentDc:
    case scpi::MeterFunction::kCurrentAc:
      return "current";
    case scpi::MeterFunction::kResistance:
      return "resistance";
  }
  return "";
}

}  // namespace

void ScpiInstrument::SendControl(const char* export_name, const std::vector<uint32_t>& values) {
  const Control& control = ControlNamed(export_name);
  std::vector<uint32_t> checked;
  Refusing([&] {
    for (int i = 0; i < control.arity; ++i)
      checked.push_back(rules::ControlArgumentValue(*control.entry, i, static_cast<int64_t>(values.at(i))));
    instrument_.Send(slot_, control, checked);
    return 0;
  });
}

std::optional<std::vector<uint32_t>> ScpiInstrument::LastSet(const char* export_name,
                                                             const std::vector<uint32_t>& selectors) {
  return instrument_.Setting(slot_, export_name, selectors);
}

serve::GeneratorState ScpiInstrument::Generator() {
  return instrument_.Generator(slot_);
}

scpi::Identity ScpiInstrument::Identify() {
  {
    std::lock_guard lock(identity_mutex_);
    if (identity_ && !instrument_.Conditions(slot_).silent) return *identity_;
  }
  const Json info = Refusing([&] { return instrument_.Info(slot_); });
  scpi::Identity identity{info["model"].get<std::string>(), info["serial"].get<std::string>(),
                          info["build_date"].get<std::string>()};
  std::lock_guard lock(identity_mutex_);
  identity_ = identity;
  return identity;
}

// Every setting of the reset column to its reset value, the generator's output off, and its frequency and
// table to their presets; never an irreversible control.
void ScpiInstrument::Reset() {
  Refusing([&] {
    instrument_.Reset(slot_);
    return 0;
  });
}

int ScpiInstrument::SelfTest() {
  return instrument_.SelfTest(slot_);
}

// The bits status.h names, from what the server records of the slot.
scpi::Conditions ScpiInstrument::StatusConditions() {
  const SlotConditions slot = instrument_.Conditions(slot_);
  scpi::Conditions conditions;
  if (slot.output_on) conditions.operation |= scpi::kGeneratorOutputOn;
  if (slot.plan_warned) conditions.questionable |= scpi::kFrequencyNotAsked;
  if (slot.silent) conditions.questionable |= scpi::kInstrumentSilent;
  using Overload = SlotConditions::Overload;
  switch (slot.overload) {
    case Overload::kVoltage:
      conditions.questionable |= scpi::kVoltageOverload;
      break;
    case Overload::kCurrent:
      conditions.questionable |= scpi::kCurrentOverload;
      break;
    case Overload::kResistance:
      conditions.questionable |= scpi::kResistanceOverload;
      break;
    case Overload::kCapacitance:
      conditions.questionable |= scpi::kCapacitanceOverload;
      break;
    case Overload::kNone:
    case Overload::kOther:
      break;
  }
  return conditions;
}

namespace {

// The controls that choose a meter function: DMMSetMeasureMode takes the record's mode (0 voltage, 1
// current, 2 resistance), then DC or AC where the function has both.
struct FunctionControls {
  uint32_t mode;
  const char* coupling;  // nullptr for resistance
  uint32_t ac;
};
FunctionControls FunctionControlsOf(scpi::MeterFunction function) {
  using F = scpi::MeterFunction;
  switch (function) {
    case F::kVoltageDc:
    case F::kVoltageAc:
      return {0, "DMMSetVoltACDC", function == F::kVoltageAc ? 1u : 0u};
    case F::kCurrentDc:
    case F::kCurrentAc:
      return {1, "DMMSetCurrentACDC", function == F::kCurrentAc ? 1u : 0u};
    case F::kResistance:
      break;
  }
  return {2, nullptr, 0};
}

}  // namespace

// Only what differs from the settings the server knows is sent: a MEASure? of the function in use is one
// reading. ReadMeter makes sure the reading is of that function all the same.
void ScpiInstrument::ConfigureMeter(scpi::MeterFunction function) {
  const FunctionControls controls = FunctionControlsOf(function);
  const auto known = [&](const char* name, uint32_t value) {
    const auto values = LastSet(name, {});
    return values && values->back() == value;
  };
  if (!known("DMMSetMeasureMode", controls.mode)) SendControl("DMMSetMeasureMode", {controls.mode});
  if (controls.coupling != nullptr && !known(controls.coupling, controls.ac))
    SendControl(controls.coupling, {controls.ac});
}

// The function the settings the server knows choose, if they choose one SCPI names.
std::optional<scpi::MeterFunction> ScpiInstrument::KnownFunction() {
  using F = scpi::MeterFunction;
  const auto mode = LastSet("DMMSetMeasureMode", {});
  if (!mode) return std::nullopt;
  for (F function : {F::kVoltageDc, F::kVoltageAc, F::kCurrentDc, F::kCurrentAc, F::kResistance}) {
    const FunctionControls controls = FunctionControlsOf(function);
    if (controls.mode != mode->back()) continue;
    if (controls.coupling == nullptr) return function;
    const auto coupling = LastSet(controls.coupling, {});
    if (coupling && coupling->back() == controls.ac) return function;
  }
  return std::nullopt;
}

scpi::MeterFunction ScpiInstrument::MeterMode() {
  const Json meter = Refusing([&] { return instrument_.Meter(slot_); });
  const std::string function = meter["function"].get<std::string>();
  const bool ac = meter["ac"].get<bool>();
  using F = scpi::MeterFunction;
  if (function == "voltage") return ac ? F::kVoltageAc : F::kVoltageDc;
  if (function == "current") return ac ? F::kCurrentAc : F::kCurrentDc;
  if (function == "resistance") return F::kResistance;
  throw Failure(scpi::kSettingsConflict,
                "the meter measures " + function + ", which SCPI does not name here");
}

// A reading of the function the settings choose: when the meter measures another (its function was changed
// on the instrument itself), the settings are sent again and the meter read anew.
scpi::Reading ScpiInstrument::ReadMeter() {
  Json meter = Refusing([&] { return instrument_.Meter(slot_); });
  if (const std::optional<scpi::MeterFunction> function = KnownFunction();
      function && !Measures(meter, *function)) {
    const FunctionControls controls = FunctionControlsOf(*function);
    SendControl("DMMSetMeasureMode", {controls.mode});
    if (controls.coupling != nullptr) SendControl(controls.coupling, {controls.ac});
    meter = Refusing([&] { return instrument_.Meter(slot_); });
  }
  if (meter["overload"].get<bool>()) return {0, true};
  return {meter["value"].get<double>(), false};
}

// The instrument's ranges are codes whose upper values only a device library that publishes its meanings
// knows (the virtual instrument's labels: "4.000 V", "40.00 kohm"), and so are its ranging controls' codes
// ("automatic range", "manual range"). Without them the ranges are set by code through QUORvin:CONTrol.
std::vector<double> ScpiInstrument::MeterRanges(scpi::MeterFunction function) {
  std::vector<double> ranges;
  for (const auto& [code, upper] : PublishedValues(instrument_.meanings(), RangeControlsOf(function).range))
    ranges.push_back(upper);
  return ranges;
}

void ScpiInstrument::SetMeterRange(scpi::MeterFunction function, double upper) {
  const RangeControls controls = RangeControlsOf(function);
  for (const auto& [code, value] : PublishedValues(instrument_.meanings(), controls.range)) {
    if (std::abs(value - upper) > 1e-9 * value) continue;
    SetMeterAutoRange(function, false);
    return SendControl(controls.range, {code});
  }
  throw Failure(scpi::kSettingsConflict, std::string("set the ") + MeterName(function) +
                                             " range by code: QUORvin:CONTrol \"" + controls.range +
                                             "\",CODE");
}

// The range in use: from the meter's record while it measures `function`, else as last set through the
// server.
double ScpiInstrument::MeterRange(scpi::MeterFunction function) {
  const RangeControls controls = RangeControlsOf(function);
  if (MeterAutoRange(function))
    throw Failure(scpi::kDataStale, std::string("the meter ranges its ") + MeterName(function) +
                                        " automatically: it names no range");
  std::optional<uint32_t> in_use;
  const Json meter = Refusing([&] { return instrument_.Meter(slot_); });
  if (Measures(meter, function) && !meter["range"].is_null()) {
    in_use = meter["range"].get<uint32_t>();
  } else if (const auto values = LastSet(controls.range, {})) {
    in_use = values->back();
  }
  if (!in_use)
    throw Failure(scpi::kDataStale,
                  std::string("the ") + MeterName(function) + " range was not set since the server started");
  for (const auto& [code, value] : PublishedValues(instrument_.meanings(), controls.range))
    if (code == *in_use) return value;
  throw Failure(scpi::kSettingsConflict, std::string("the ") + MeterName(function) + " range is code " +
                                             std::to_string(*in_use) + ", whose value is not published");
}

void ScpiInstrument::SetMeterAutoRange(scpi::MeterFunction function, bool on) {
  const RangeControls controls = RangeControlsOf(function);
  const auto found = instrument_.meanings().values.find(controls.ranging);
  if (found != instrument_.meanings().values.end())
    for (const auto& [code, label] : found->second)
      if (label.rfind(on ? "automatic" : "manual", 0) == 0) return SendControl(controls.ranging, {code});
  throw Failure(scpi::kSettingsConflict, std::string("set the ") + MeterName(function) +
                                             " ranging by code: QUORvin:CONTrol \"" + controls.ranging +
                                             "\",CODE");
}

// Automatic or manual: from the meter's record while it measures `function`, else by the ranging code last
// set through the server (automatic, the power-on ranging, when none was).
bool ScpiInstrument::MeterAutoRange(scpi::MeterFunction function) {
  const Json meter = Refusing([&] { return instrument_.Meter(slot_); });
  if (Measures(meter, function)) return !meter["manual_range"].get<bool>();
  const RangeControls controls = RangeControlsOf(function);
  const auto values = LastSet(controls.ranging, {});
  if (!values) return true;
  const auto found = instrument_.meanings().values.find(controls.ranging);
  if (found != instrument_.meanings().values.end())
    for (const auto& [code, label] : found->second)
      if (code == values->back()) return label.rfind("automatic", 0) == 0;
  throw Failure(scpi::kSettingsConflict,
                std::string("the ") + MeterName(function) + " ranging is known by code only");
}

// From 1 Hz (below it the plan is 1 Hz's) up to the generator's highest frequency, as asked.
scpi::Limits ScpiInstrument::FrequencyLimits() {
  return {1, static_cast<double>(QUORVIN_GENERATOR_MAX_HZ), kPresetHertz};
}

double ScpiInstrument::PlayedFrequency(double hertz) {
  return PlanOf(hertz).produced_hz;
}

// The plan; the server's generator draws its last shape anew for it.
void ScpiInstrument::SetFrequency(double hertz) {
  Refusing([&] {
    rules::Frequency(hertz);
    return instrument_.Frequency(slot_, hertz);
  });
}

// What plays: the plan's frequency, or what a user's table plays with its divider.
double ScpiInstrument::Frequency() {
  const GeneratorState generator = Generator();
  if (generator.plan.is_null())
    throw Failure(scpi::kDataStale,
                  "no frequency planned since the instrument was switched on or the server "
                  "started: SOURce:FREQuency or *RST first");
  return generator.plan["frequency"].get<double>();
}

void ScpiInstrument::SetOutput(bool on) {
  SendControl("DDSSetPowerOn", {on ? 1u : 0u});
}

bool ScpiInstrument::Output() {
  const auto values = LastSet("DDSSetPowerOn", {});
  if (!values)
    throw Failure(scpi::kDataStale, "the output was not switched since the server started: *RST first");
  return values->back() != 0;
}

namespace {

const char* ShapeName(scpi::Shape shape) {
  switch (shape) {
    case scpi::Shape::kSquare:
      return "square";
    case scpi::Shape::kTriangle:
      return "triangle";
    default:
      return "sine";
  }
}

}  // namespace

// The shape drawn for the plan at the amplitude of the last shape (kDefaultVolts after a user's table).
void ScpiInstrument::SetShape(scpi::Shape shape) {
  if (shape == scpi::Shape::kArbitrary)
    throw Failure(scpi::kIllegalParameterValue, "send the samples with DATA");
  const GeneratorState generator = Generator();
  const double volts = generator.table == GeneratorState::Table::kShape ? generator.volts : kDefaultVolts;
  Refusing([&] { return instrument_.Shape(slot_, ShapeName(shape), volts); });
}

scpi::Shape ScpiInstrument::CurrentShape() {
  const GeneratorState generator = Generator();
  switch (generator.table) {
    case GeneratorState::Table::kUser:
      return scpi::Shape::kArbitrary;
    case GeneratorState::Table::kShape:
      if (generator.shape == "square") return scpi::Shape::kSquare;
      if (generator.shape == "triangle") return scpi::Shape::kTriangle;
      return scpi::Shape::kSine;
    case GeneratorState::Table::kUnknown:
      break;
  }
  throw Failure(scpi::kDataStale, "no table was sent since the server started: FUNCtion or *RST first");
}

scpi::Limits ScpiInstrument::AmplitudeLimits() {
  return {0, kFullScaleVolts, kDefaultVolts};
}

// The amplitude scales the samples of the shapes drawn here; a user's table plays as it was sent.
void ScpiInstrument::SetAmplitude(double volts) {
  const GeneratorState generator = Generator();
  if (generator.table == GeneratorState::Table::kUser)
    throw Failure(scpi::kSettingsConflict,
                  "the amplitude scales the shapes SIN, SQU and TRI; a table sent with DATA plays as sent");
  const std::string shape = generator.table == GeneratorState::Table::kShape ? generator.shape : "sine";
  Refusing([&] { return instrument_.Shape(slot_, shape, volts); });
}

double ScpiInstrument::Amplitude() {
  const GeneratorState generator = Generator();
  if (generator.table == GeneratorState::Table::kUser)
    throw Failure(scpi::kSettingsConflict, "a table sent with DATA has no amplitude of its own");
  if (generator.table == GeneratorState::Table::kUnknown)
    throw Failure(scpi::kDataStale, "no shape was drawn since the server started: FUNCtion or *RST first");
  return generator.volts;
}

std::size_t ScpiInstrument::MostSamples() {
  return kMostSamples;
}

void ScpiInstrument::LoadWaveform(std::span<const uint16_t> samples) {
  Refusing([&] {
    rules::SampleCount(samples.size());
    return instrument_.Waveform(slot_, std::vector<uint16_t>(samples.begin(), samples.end()));
  });
}

int ScpiInstrument::ScopeChannels() {
  return kChannels;
}

void ScpiInstrument::SetScopeCode(scpi::ScopeSetting setting, int channel, const std::string& code) {
  const ScopeControl& scope = ScopeControlOf(setting);
  std::vector<uint32_t> values = Selectors(scope, channel);
  const Control& control = ControlNamed(scope.export_name);
  // The value is the control's last argument, within its field, by the input rules.
  const int index = static_cast<int>(values.size());
  values.push_back(Refusing([&] { return rules::ControlArgument(*control.entry, index, code); }));
  SendControl(scope.export_name, values);
}

// The instrument is not asked: its settings are known as the server set them (*RST sets them all), and on
// the virtual instrument as its state publishes them.
long long ScpiInstrument::ScopeCode(scpi::ScopeSetting setting, int channel) {
  const ScopeControl& scope = ScopeControlOf(setting);
  const auto values = LastSet(scope.export_name, Selectors(scope, channel));
  if (!values)
    throw Failure(scpi::kDataStale, std::string(scope.export_name) +
                                        " was not set since the server started: set it, or *RST, first");
  return values->back();
}

std::vector<double> ScpiInstrument::ScopeValues(scpi::ScopeSetting setting) {
  const ScopeControl& scope = ScopeControlOf(setting);
  std::vector<double> values;
  for (const auto& [code, value] : PublishedValues(instrument_.meanings(), scope.export_name))
    values.push_back(value);
  if (values.empty())
    throw Failure(scpi::kIllegalParameterValue, std::string("the device library publishes no values of ") +
                                                    scope.export_name + ": use the :CODE form");
  return values;
}

long long ScpiInstrument::ScopeCodeMost(scpi::ScopeSetting setting) {
  const Control& control = ControlNamed(ScopeControlOf(setting).export_name);
  return control.entry->arguments[static_cast<std::size_t>(control.arity - 1)].most;
}

void ScpiInstrument::SetScopeMeaning(scpi::ScopeSetting setting, int channel, const scpi::Meaning& meaning) {
  const ScopeControl& scope = ScopeControlOf(setting);
  const auto& published = Published(instrument_.meanings(), scope.export_name);
  std::string known;
  for (const auto& [code, label] : published) {
    const std::optional<double> value = LabelValue(label);
    const bool same = std::holds_alternative<double>(meaning)
                          ? value && std::abs(*value - std::get<double>(meaning)) <= 1e-9 * std::abs(*value)
                          : !value && Word(label) == std::get<std::string>(meaning);
    if (same) return SetScopeCode(setting, channel, std::to_string(code));
    known += (known.empty() ? "" : ", ") + (value ? label : Word(label));
  }
  throw Failure(scpi::kIllegalParameterValue, "one of " + known);
}

scpi::Meaning ScpiInstrument::ScopeMeaning(scpi::ScopeSetting setting, int channel) {
  const ScopeControl& scope = ScopeControlOf(setting);
  const auto& published = Published(instrument_.meanings(), scope.export_name);
  const long long code = ScopeCode(setting, channel);
  for (const auto& [number, label] : published) {
    if (number != code) continue;
    if (const std::optional<double> value = LabelValue(label)) return *value;
    return Word(label);
  }
  throw Failure(scpi::kIllegalParameterValue,
                "code " + std::to_string(code) + " has no published meaning: use the :CODE form");
}

// RUN and STOP by the acquisition state's published meanings; AUToscale is the auto set-up.
void ScpiInstrument::Scope(scpi::ScopeAction action) {
  if (action == scpi::ScopeAction::kAutoscale) return SendControl("DSOAutoSetup", {});
  const std::string wanted = action == scpi::ScopeAction::kRun ? "RUN" : "STOP";
  const auto found = instrument_.meanings().values.find("DSOSetStatus");
  if (found != instrument_.meanings().values.end())
    for (const auto& [code, label] : found->second)
      if (Upper(label) == wanted) return SendControl("DSOSetStatus", {code});
  throw Failure(scpi::kIllegalParameterValue,
                "the device library publishes no meaning of DSOSetStatus: QUORvin:CONTrol DSOSetStatus,CODE");
}

void ScpiInstrument::CallControl(const std::string& name, const std::vector<std::string>& arguments,
                                 bool confirmed) {
  const Control* control = nullptr;
  for (const Control& candidate : Controls())
    if (Upper(candidate.export_name) == Upper(name)) control = &candidate;
  if (control == nullptr) throw Failure(scpi::kIllegalParameterValue, "no control export " + name);
  if (static_cast<int>(arguments.size()) < control->arity)
    throw Failure(scpi::kMissingParameter, std::string(control->export_name) + " takes " +
                                               std::to_string(control->arity) + " arguments");
  if (static_cast<int>(arguments.size()) > control->arity)
    throw Failure(scpi::kParameterNotAllowed, std::string(control->export_name) + " takes " +
                                                  std::to_string(control->arity) + " arguments");
  if (control->entry->confirm && !confirmed)
    throw Failure(scpi::kCommandProtected, std::string(control->export_name) + " " +
                                               std::string(control->entry->effect) +
                                               ": send it with QUORvin:CONTrol:CONFirm");
  Refusing([&] {
    std::vector<uint32_t> values;
    for (int i = 0; i < control->arity; ++i)
      values.push_back(rules::ControlArgument(*control->entry, i, arguments[static_cast<std::size_t>(i)]));
    instrument_.Send(slot_, *control, values);
    return 0;
  });
}

std::vector<uint8_t> ScpiInstrument::Screen(scpi::ImageFormat format) {
  const auto frame = Refusing([&] { return instrument_.Screen(slot_); });
  return format == scpi::ImageFormat::kPng ? frame->png() : frame->bmp();
}

}  // namespace tool::serve
