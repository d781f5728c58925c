// The panel server's hold on the instrument. Every library call goes through here, one at a time under one
// lock: the library does not serialise calls for one instrument, and the instrument answers one transaction
// at a time. Results are copied out under the lock and sent after it is released, so that a slow client
// never holds the instrument.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/quorvin/controls.h"
#include "tools/quorvin/output.h"
#include "tools/quorvin/session.h"

namespace tool::serve {

// A library call that failed: answered 502, naming the export.
class InstrumentFailure : public std::runtime_error {
 public:
  InstrumentFailure(std::string export_name, const std::string& message)
      : std::runtime_error(message), export_name_(std::move(export_name)) {}
  const std::string& export_name() const { return export_name_; }

 private:
  std::string export_name_;
};

// One capture of the screen: the BMP as the library writes it, and the PNG made from it on first use.
class Frame {
 public:
  explicit Frame(std::vector<uint8_t> bmp) : bmp_(std::move(bmp)) {}
  const std::vector<uint8_t>& bmp() const { return bmp_; }
  const std::vector<uint8_t>& png() const;

 private:
  std::vector<uint8_t> bmp_;
  mutable std::once_flag png_once_;
  mutable std::vector<uint8_t> png_;
};

class Instrument {
 public:
  explicit Instrument(const Session& session);
  // What the device library makes of the numbers (empty for a real instrument's).
  const DeviceMeanings& meanings() const { return session_.meanings(); }
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  Json Instruments();
  Json Info();
  Json Meter();
  // Requests that wait for the instrument while a capture is under way share the next capture: it starts
  // after they arrived, so it is as fresh as one of their own. Several panels watching at once thus cost the
  // instrument about as much as one.
  std::shared_ptr<const Frame> Screen();
  Json Send(const Control& control, const std::vector<uint32_t>& values);
  Json Frequency(double hz);
  Json Waveform(const std::vector<uint16_t>& samples);

 private:
  void FollowWallClock();
  // Saves the virtual instrument's state (with --sim-state) after an acknowledged change.
  void Keep();

  const Session& session_;
  std::mutex mutex_;  // held for every library call, and for nothing else
  std::string capture_folder_;
  std::shared_ptr<const Frame> frame_;
  std::atomic<uint64_t> captures_started_{0};
  uint64_t frame_number_ = 0;  // the capture that made frame_, counted from 1
  uint64_t changes_ = 0, frame_changes_ = 0;
  std::chrono::steady_clock::time_point clock_;
};

}  // namespace tool::serve
