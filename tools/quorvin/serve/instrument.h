// The panel server's hold on the instrument. Every library call goes through here, one at a time under one
// lock: the library does not serialise calls for one instrument, and the instrument answers one transaction
// at a time. Results are copied out under the lock and sent after it is released, so that a slow client
// never holds the instrument.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/quorvin/layer/capture_folder.h"
#include "tools/quorvin/layer/controls.h"
#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/layer/session.h"
#include "tools/quorvin/serve/metrics.h"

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

// Every call names the slot of the instrument it is for (SlotOf checks it can be reached).
class Instrument {
 public:
  explicit Instrument(const Session& session);
  // What the device library makes of the numbers (empty for a real instrument's).
  const DeviceMeanings& meanings() const { return session_.meanings(); }
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // The slot the server was started for.
  uint32_t default_slot() const { return session_.slot(); }
  // Whether it runs on the virtual instrument (known by what its library exports, also without --sim), and
  // whether it offers its test hooks (only with --sim, and not with --sim-state, whose file a reset would
  // overwrite): fixed for the session, read without the lock.
  bool virtual_instrument() const { return session_.device_library_kind() == DeviceLibraryKind::kVirtual; }
  bool virtual_hooks() const { return session_.sim() && session_.options().sim_state.empty(); }
  // Whether the device library lists an instrument in `slot`.
  bool Reachable(uint32_t slot);
  // The slots the device library lists: bit i for slot i.
  uint32_t Listed();
  // What the library calls cost and what the generator plays, for /metrics (read without the instrument's
  // lock).
  const metrics::Registry& figures() const { return figures_; }

  Json Instruments();
  Json Info(uint32_t slot);
  Json Meter(uint32_t slot);
  // Requests that wait for the instrument while a capture is under way share the next capture: it starts
  // after they arrived, so it is as fresh as one of their own. Several panels watching at once thus cost the
  // instrument about as much as one.
  std::shared_ptr<const Frame> Screen(uint32_t slot);
  Json Send(uint32_t slot, const Control& control, const std::vector<uint32_t>& values);
  // The plan, with "warnings" where it does not play as asked.
  Json Frequency(uint32_t slot, double hz);
  Json Waveform(uint32_t slot, const std::vector<uint16_t>& samples);
  // The last value set through this server of every control of `slot` (by export and selector), and the last
  // frequency plan: {"slot", "controls": [{"name", "args"}], "frequency": plan or null}.
  Json Settings(uint32_t slot);

  // For the raw calls of POST /api/call (calls.cpp): the library's own result, never an exception for it.
  // Sends the control, remembered as Send remembers it when acknowledged.
  int32_t SendRaw(uint32_t slot, const Control& control, const std::vector<uint32_t>& values);
  // Plans `hz`; `points` and `cycles` as the library left them. When acknowledged, the plan (with its
  // warnings) is remembered and put in `answer`.
  int32_t PlanRaw(uint32_t slot, double hz, int16_t& points, int16_t& cycles, Json* answer = nullptr);
  // Runs `work` under the instrument's lock. A `change` makes earlier screen captures stale; when `work`
  // returns true the change was acknowledged (the virtual instrument's state is then saved).
  void Exclusive(bool change, const std::function<bool(const Session&)>& work);
  // Forgets what was set through the server and every capture (after the virtual instrument was reset).
  void Forget();
  // The server's own folder (mode 700) where the library writes screen captures.
  const CaptureFolder& capture_folder() const { return capture_folder_; }
  // One library call made under Exclusive, timed and counted in figures() as the server's own calls are: ok
  // when the export's result convention says so (the manifest's result column).
  int32_t CountedCall(std::string_view export_name, const std::function<int32_t()>& call);

 private:
  void FollowWallClock();
  // Makes one library call, timed and counted in figures_: ok when it returns `success` (any result with
  // nullopt).
  template <typename Call>
  int32_t Counted(std::string_view export_name, std::optional<int32_t> success, Call&& call);
  // Saves the virtual instrument's state (with --sim-state) after an acknowledged change.
  void Keep();

  // The screen of one slot as last captured.
  struct Capture {
    std::shared_ptr<const Frame> frame;
    uint64_t frame_number = 0;  // the capture that made frame, counted from 1
    uint64_t frame_changes = 0;
  };
  // What was last set through the server on one slot.
  struct Remembered {
    std::map<std::pair<std::string, std::vector<uint32_t>>, std::vector<uint32_t>> controls;
    Json frequency;           // the last plan, or null
    bool read_state = false;  // the virtual instrument's state was read into `controls`
  };
  // Adds what the virtual instrument's state remembers of the controls of `slot` (nothing on a real one).
  void ReadVirtualSettings(uint32_t slot, Remembered& remembered);
  // Tells figures_ what `remembered` holds of the generator's output.
  void FigureOutput(uint32_t slot, const Remembered& remembered);

  const Session& session_;
  metrics::Registry figures_;
  std::mutex mutex_;  // held for every library call, and for the records of what they did
  CaptureFolder capture_folder_;
  std::atomic<uint64_t> captures_started_{0};
  std::map<uint32_t, Capture> captures_;
  std::map<uint32_t, Remembered> remembered_;
  uint64_t changes_ = 0;
  std::chrono::steady_clock::time_point clock_;
};

}  // namespace tool::serve
