// An instrument for the SCPI tests: plain state, every call that changes or reads the instrument recorded as
// text ("SetFrequency(1000)").
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/quorvin/scpi/instrument.h"

namespace scpi::testing {

class FakeInstrument : public Instrument {
 public:
  // In the order the calls came, and never emptied here, not even by Reset.
  std::vector<std::string> calls;
  // What ReadMeter returns whatever the function or range; the second value marks an overload.
  Reading reading{1.652, false};

  Conditions conditions;
  int self_test = 0;

  Identity Identify() override;
  void Reset() override;
  int SelfTest() override;
  Conditions StatusConditions() override { return conditions; }

  void ConfigureMeter(MeterFunction function) override;
  MeterFunction MeterMode() override { return function_; }
  Reading ReadMeter() override;
  std::vector<double> MeterRanges(MeterFunction function) override;
  void SetMeterRange(MeterFunction function, double upper) override;
  // Gives 0 for a function whose range was never set.
  double MeterRange(MeterFunction function) override { return range_[function]; }
  void SetMeterAutoRange(MeterFunction function, bool on) override;
  // A function missing from the map counts as not manual, so autoranging is on at the start.
  bool MeterAutoRange(MeterFunction function) override { return !manual_[function]; }

  Limits FrequencyLimits() override { return {1, 25.5e6, 1000}; }
  // As SetFrequency plays it: above 1 MHz in whole megahertz.
  double PlayedFrequency(double hertz) override;
  void SetFrequency(double hertz) override;
  double Frequency() override { return frequency_; }
  void SetOutput(bool on) override;
  bool Output() override { return output_; }
  void SetShape(Shape shape) override;
  Shape CurrentShape() override { return shape_; }
  Limits AmplitudeLimits() override { return {0, 5, 2.5}; }
  void SetAmplitude(double volts) override;
  double Amplitude() override { return amplitude_; }
  std::size_t MostSamples() override { return 8; }
  void LoadWaveform(std::span<const uint16_t> samples) override;

  int ScopeChannels() override { return 2; }
  void SetScopeCode(ScopeSetting setting, int channel, const std::string& code) override;
  long long ScopeCode(ScopeSetting setting, int channel) override;
  // Only the time base and the trigger slope have published meanings here; the others refuse the form.
  void SetScopeMeaning(ScopeSetting setting, int channel, const Meaning& meaning) override;
  Meaning ScopeMeaning(ScopeSetting setting, int channel) override;
  // The time base's values are 1 us, 500 us and 1 s.
  std::vector<double> ScopeValues(ScopeSetting setting) override;
  long long ScopeCodeMost(ScopeSetting) override { return 255; }
  void Scope(ScopeAction action) override;

  // "Beep" takes one argument 0-9; "WipeSettings" takes none and is irreversible.
  void CallControl(const std::string& name, const std::vector<std::string>& arguments,
                   bool confirmed) override;
  std::vector<uint8_t> Screen(ImageFormat format) override;

 private:
  MeterFunction function_ = MeterFunction::kVoltageDc;
  // Ranges and the manual flag are kept per function, so a change for voltage leaves resistance
  // alone.
  std::map<MeterFunction, double> range_;
  std::map<MeterFunction, bool> manual_;
  double frequency_ = 1000;
  bool output_ = false;
  Shape shape_ = Shape::kSine;
  double amplitude_ = 2.5;
  // Keyed by setting and channel. The time base and trigger settings arrive with channel 0.
  std::map<std::pair<ScopeSetting, int>, long long> codes_;
  std::map<std::pair<ScopeSetting, int>, Meaning> meanings_;
};

}  // namespace scpi::testing
