// One call of each family, recorded byte for byte: a command, a status read, a meter reading, the device
// information, the settings upload, the generator's plan and download, and the screenshot. Once through
// the library's core bound in-process to the virtual instrument (the reference), once through the real
// chain over emulated USB; the two records must be equal.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devices/virtual/virtual_instrument.h"
#include "quorvin.h"
#include "tests/support/call_log.h"
#include "tests/support/families.h"
#include "tests/support/scratch_folder.h"
#include "tests/usb/usb_chain.h"

namespace emulated {

using Log = CallLog;

inline std::vector<uint16_t> Samples(uint32_t points, uint32_t seed) {
  std::vector<uint16_t> samples(points);
  for (uint32_t i = 0; i < points; ++i) samples[i] = static_cast<uint16_t>((i * 37 + seed * 101) & 0xFFF);
  return samples;
}

inline std::vector<uint8_t> Waveform(uint32_t slot) {
  std::vector<uint16_t> samples(VirtualWaveform(slot, nullptr, 0));
  VirtualWaveform(slot, samples.data(), static_cast<uint32_t>(samples.size()));
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  return std::vector<uint8_t>(bytes, bytes + samples.size() * 2);
}

// The reference: the library's own operations on the virtual instrument, in-process, then the waveform the
// instrument holds. `device`: the virtual instrument's table, or a wrapper of it (one that records the
// writes, say).
inline Log ReferenceFamilies(uint32_t slot, uint32_t round,
                             const quorvin::DeviceLibrary& device = sim::Library()) {
  Log log;
  families::CoreFamilies(device, slot,
                         {static_cast<int32_t>(round % 8), 1000.0 + round,
                          [round](uint32_t points) { return Samples(points, round); }},
                         log);
  log.Add(Waveform(slot));
  return log;
}

inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same calls through the shipped library's exports over USB; `index` is the device index, `slot` the
// virtual slot behind it (for the downloaded waveform).
inline Log UsbFamilies(const Chain& chain, uint32_t index, uint32_t slot, uint32_t round) {
  const LoadedLibrary& library = chain.library();
  Log log;
  log.Result(QUORVIN_GET(library, DSOSetVOLTDIV)(index, 1, static_cast<int32_t>(round % 8)));
  std::vector<uint8_t> status(64);
  log.Result(QUORVIN_GET(library, DSOGetStatus)(index, status.data()));
  log.Add(status);
  DmmInfo reading{};
  log.Result(QUORVIN_GET(library, DMMGetInfo)(index, &reading));
  log.Add(reading);
  DeviceInfo info{};
  log.Result(QUORVIN_GET(library, ZRGetDeviceInfo)(index, &info));
  log.Add(info);
  std::vector<uint8_t> settings(10116);
  log.Result(QUORVIN_GET(library, DSOUploadSetting)(index, settings.data()));
  log.Add(settings);
  int16_t points = 0, cycles = 0;
  log.Result(QUORVIN_GET(library, DDSSetFrequency)(index, 1000.0 + round, &points, &cycles));
  log.Add(points);
  log.Add(cycles);
  const std::vector<uint16_t> samples = Samples(static_cast<uint32_t>(points), round);
  log.Result(QUORVIN_GET(library, DDSDownload)(index, static_cast<int32_t>(samples.size()), samples.data()));
  const ScratchFolder folder("usb_test");
  const std::string path = folder.Path("screen.bmp");
  log.Result(QUORVIN_GET(library, ZRScreenShoot)(index, path.c_str()));
  log.Add(FileBytes(path));
  log.Add(Waveform(slot));
  return log;
}

// The virtual instrument as every case starts it: the clocks frozen, so that the reference (which opens
// per transaction) and the emulated device (which keeps its slot open) see the same instrument.
inline void PowerOn(uint32_t slots) {
  VirtualReset(42);
  VirtualSetClockStep(0);
  VirtualSetSlots(slots);
}

}  // namespace emulated
