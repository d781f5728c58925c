// The SCPI command set's instrument (scpi::Instrument) over the server's hold on the instrument: every call
// goes through tool::serve::Instrument, under its one lock, beside the panel's. One object serves every SCPI
// connection of the server. What it answers of the instrument's state (the generator, the settings, the
// conditions of the status registers) is the server's one record of it, which every front end shares.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvin/layer/samples.h"
#include "tools/quorvin/scpi/instrument.h"
#include "tools/quorvin/serve/instrument.h"

namespace tool::serve {

class ScpiInstrument : public scpi::Instrument {
 public:
  // Drives the instrument at `slot` through `instrument`.
  ScpiInstrument(serve::Instrument& instrument, uint32_t slot) : instrument_(instrument), slot_(slot) {}

  // Read once, and again after the instrument failed to answer a call.
  scpi::Identity Identify() override;
  void Reset() override;
  int SelfTest() override;
  scpi::Conditions StatusConditions() override;

  void ConfigureMeter(scpi::MeterFunction function) override;
  scpi::MeterFunction MeterMode() override;
  scpi::Reading ReadMeter() override;
  std::vector<double> MeterRanges(scpi::MeterFunction function) override;
  void SetMeterRange(scpi::MeterFunction function, double upper) override;
  double MeterRange(scpi::MeterFunction function) override;
  void SetMeterAutoRange(scpi::MeterFunction function, bool on) override;
  bool MeterAutoRange(scpi::MeterFunction function) override;

  scpi::Limits FrequencyLimits() override;
  double PlayedFrequency(double hertz) override;
  void SetFrequency(double hertz) override;
  double Frequency() override;
  void SetOutput(bool on) override;
  bool Output() override;
  void SetShape(scpi::Shape shape) override;
  scpi::Shape CurrentShape() override;
  scpi::Limits AmplitudeLimits() override;
  void SetAmplitude(double volts) override;
  double Amplitude() override;
  std::size_t MostSamples() override;
  void LoadWaveform(std::span<const uint16_t> samples) override;

  int ScopeChannels() override;
  void SetScopeCode(scpi::ScopeSetting setting, int channel, const std::string& code) override;
  long long ScopeCode(scpi::ScopeSetting setting, int channel) override;
  void SetScopeMeaning(scpi::ScopeSetting setting, int channel, const scpi::Meaning& meaning) override;
  scpi::Meaning ScopeMeaning(scpi::ScopeSetting setting, int channel) override;
  std::vector<double> ScopeValues(scpi::ScopeSetting setting) override;
  long long ScopeCodeMost(scpi::ScopeSetting setting) override;
  void Scope(scpi::ScopeAction action) override;

  void CallControl(const std::string& name, const std::vector<std::string>& arguments,
                   bool confirmed) override;

  std::vector<uint8_t> Screen(scpi::ImageFormat format) override;

 private:
  // The control `export_name` sent with `values`, its arguments checked by the panel's input rules.
  void SendControl(const char* export_name, const std::vector<uint32_t>& values);
  // The setting of `export_name` with these selectors, as the server knows it.
  std::optional<std::vector<uint32_t>> LastSet(const char* export_name,
                                               const std::vector<uint32_t>& selectors);
  serve::GeneratorState Generator();
  std::optional<scpi::MeterFunction> KnownFunction();

  serve::Instrument& instrument_;
  uint32_t slot_;
  std::mutex identity_mutex_;
  std::optional<scpi::Identity> identity_;
};

}  // namespace tool::serve
