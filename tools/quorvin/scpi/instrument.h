// What a SCPI connection needs of an instrument. A front end implements it over the tool's instrument layer
// (the session and the table of controls); the tests implement it with a fake that records the calls. Every
// operation throws scpi::Failure to refuse: the code and detail go into the connection's error queue.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tools/quorvin/scpi/status.h"

namespace scpi {

struct Identity {
  std::string model;
  std::string serial;
  std::string build;  // the firmware or build information
};

enum class MeterFunction { kVoltageDc, kVoltageAc, kCurrentDc, kCurrentAc, kResistance };

struct Reading {
  double value = 0;  // SI: volts, amperes, ohms
  bool overload = false;
};

enum class Shape { kSine, kSquare, kTriangle, kArbitrary };

// The limits of a numeric setting, which MIN, MAX and DEF name and values outside which get -222.
struct Limits {
  double minimum;
  double maximum;
  double preset;  // DEF
};

// The scope's settings that SCPI names. A real instrument's value meanings are unknown, so each is set and
// read either as the instrument's own code or, where the device library publishes the meanings, as a
// meaning: a number in SI units (TIMebase:SCALe 500us) or a word (COUPling AC, SLOPe POSitive). An
// instrument that cannot take the meaning form throws -224 with a detail that names the :CODE form.
enum class ScopeSetting {
  kTimebaseScale,
  kChannelScale,
  kChannelCoupling,
  kChannelDisplay,
  kTriggerSource,
  kTriggerSlope,
  kTriggerLevel,
  kTriggerSweep,
};
enum class ScopeAction { kRun, kStop, kAutoscale };
using Meaning = std::variant<double, std::string>;

enum class ImageFormat { kBmp, kPng };

class Instrument {
 public:
  virtual ~Instrument() = default;

  virtual Identity Identify() = 0;
  // *RST: the controls' default values; never an irreversible control.
  virtual void Reset() = 0;
  // *TST?: 0 when the instrument and what drives it pass, else the sum of the faults' bits.
  virtual int SelfTest() = 0;
  // The conditions of the OPERation and QUEStionable registers as they hold now (status.h names the bits).
  // Never calls the instrument and never throws: the session asks before every command.
  virtual Conditions StatusConditions() = 0;

  // The meter.
  virtual void ConfigureMeter(MeterFunction function) = 0;
  virtual MeterFunction MeterMode() = 0;
  virtual Reading ReadMeter() = 0;  // a fresh reading of the configured function
  // The upper values of the function's manual ranges, smallest first; empty where it has none.
  virtual std::vector<double> MeterRanges(MeterFunction function) = 0;
  virtual void SetMeterRange(MeterFunction function, double upper) = 0;  // one of MeterRanges()
  virtual double MeterRange(MeterFunction function) = 0;  // the upper value of the range in use
  virtual void SetMeterAutoRange(MeterFunction function, bool on) = 0;
  virtual bool MeterAutoRange(MeterFunction function) = 0;

  // The generator.
  // The frequencies SetFrequency takes (MIN, MAX and DEF name them as asked).
  virtual Limits FrequencyLimits() = 0;
  // The frequency the generator plays when `hertz` is asked, without asking the instrument: FREQuency? MIN
  // answers what FREQuency MIN then plays.
  virtual double PlayedFrequency(double hertz) = 0;
  virtual void SetFrequency(double hertz) = 0;
  virtual double Frequency() = 0;  // the frequency that plays
  virtual void SetOutput(bool on) = 0;
  virtual bool Output() = 0;
  virtual void SetShape(Shape shape) = 0;  // kSine, kSquare or kTriangle
  virtual Shape CurrentShape() = 0;
  virtual Limits AmplitudeLimits() = 0;
  virtual void SetAmplitude(double volts) = 0;
  virtual double Amplitude() = 0;
  virtual std::size_t MostSamples() = 0;
  virtual void LoadWaveform(std::span<const uint16_t> samples) = 0;

  // The scope.
  virtual int ScopeChannels() = 0;
  // `channel` is 1 up to ScopeChannels() for the channel settings, 0 for the others.
  // `code` is the number as sent, for the input rules to take whole or refuse (a text of their grammar).
  virtual void SetScopeCode(ScopeSetting setting, int channel, const std::string& code) = 0;
  virtual long long ScopeCode(ScopeSetting setting, int channel) = 0;
  virtual void SetScopeMeaning(ScopeSetting setting, int channel, const Meaning& meaning) = 0;
  virtual Meaning ScopeMeaning(ScopeSetting setting, int channel) = 0;
  // The values a setting of the number form takes as meanings, smallest first (MIN and MAX name the ends);
  // -224 naming the :CODE form where there are none.
  virtual std::vector<double> ScopeValues(ScopeSetting setting) = 0;
  // The largest code of a setting (the :CODE form's MAX; its MIN is 0).
  virtual long long ScopeCodeMost(ScopeSetting setting) = 0;
  virtual void Scope(ScopeAction action) = 0;

  // Any control export by its name, its arguments as sent (numbers and words as text). An irreversible
  // control without `confirmed` throws -203.
  virtual void CallControl(const std::string& name, const std::vector<std::string>& arguments,
                           bool confirmed) = 0;

  // The screen as an image file's bytes.
  virtual std::vector<uint8_t> Screen(ImageFormat format) = 0;
};

}  // namespace scpi
