// The every-family session of the core's operations, recorded byte for byte: a command, a status read, a
// meter reading, the device information, the settings upload, the generator's plan and download, and the
// screenshot (kept in memory). The thread tests run it on several slots at once and compare each with a
// single thread's; the emulated-USB tests compare it with the same calls through the shipped library.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "commands/catalogue.h"
#include "data/device_info.h"
#include "data/dmm_reading.h"
#include "data/file_writer.h"
#include "data/generator.h"
#include "data/screen_capture.h"
#include "data/settings_upload.h"
#include "quorvin.h"
#include "tests/support/call_log.h"

namespace families {

// A file writer that keeps the screenshot in `image` instead of a file.
inline quorvin::FileWriter MemoryFile(std::vector<uint8_t>& image) {
  return {[](void*, const char*) -> quorvin::FileHandle { return 1; },
          [](void* context, quorvin::FileHandle, const void* data, uint32_t length) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            static_cast<std::vector<uint8_t>*>(context)->assign(bytes, bytes + length);
            return true;
          },
          [](void*, quorvin::FileHandle) { return true; }, &image};
}

// What a session asks for: the volts/div step of channel 1, the generator's frequency, and the samples to
// download for the plan's number of points.
struct Inputs {
  int32_t volts_per_div;
  double frequency;
  std::function<std::vector<uint16_t>(uint32_t points)> samples;
};

// The session through the core's operations on `device` and `handle`, appended to `log`.
inline void CoreFamilies(const quorvin::DeviceLibrary& device, quorvin::DeviceHandle handle, const Inputs& in,
                         CallLog& log) {
  using namespace quorvin;
  log.Result(SetControl(device, handle, Control("DSOSetVOLTDIV"), 1, in.volts_per_div));
  std::vector<uint8_t> status(QUORVIN_STATUS_SIZE);
  log.Result(GetStatus(device, handle, status.data()));
  log.Add(status);
  DmmInfo reading{};
  log.Result(DmmGetInfo(device, handle, &reading));
  log.Add(reading);
  DeviceInfo info{};
  log.Result(GetDeviceInfo(device, handle, &info));
  log.Add(info);
  std::vector<uint8_t> settings(QUORVIN_SETTINGS_SIZE);
  log.Result(UploadSetting(device, handle, settings.data()));
  log.Add(settings);
  int16_t points = 0, cycles = 0;
  log.Result(SetFrequency(device, handle, in.frequency, &points, &cycles));
  log.Add(points);
  log.Add(cycles);
  const std::vector<uint16_t> samples = in.samples(static_cast<uint32_t>(points));
  log.Result(Download(device, handle, static_cast<int32_t>(samples.size()), samples.data()));
  std::vector<uint8_t> image;
  log.Result(ScreenShoot(device, MemoryFile(image), handle, "screen.bmp"));
  log.Add(image);
}

}  // namespace families
