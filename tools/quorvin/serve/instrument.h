// The panel server's hold on the instrument. Every library call goes through here, one at a time under one
// lock: the library does not serialise calls for one instrument, and the instrument answers one transaction
// at a time. Results are copied out under the lock and sent after it is released, so that a slow client
// never holds the instrument.
//
// The lock is fair: calls take it in the order they asked, except that a screen capture (the one long call)
// lets the short calls that wait go first, at most kShortCallsAhead of them in a row. So a short call waits
// for at most the call under way (one capture at worst), never for a queue of captures, and a capture is
// never starved. What the server remembers of the instrument (the settings it sent, the generator's state,
// the conditions of the status registers) has a lock of its own, so that reading it never waits for a call.
//
// The generator has one state for every front end: the last plan, and the table that plays (a shape the
// server drew, with its amplitude, or a table a user sent). A plan from any front end draws the last shape
// anew for its point count; after a user's table, a plan whose point count differs says so in its warnings,
// and the plan's "frequency" is what the table then plays.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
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

// The instrument's lock (see the top of this file).
class CallLock {
 public:
  enum class Kind { kShort, kCapture };
  static constexpr int kShortCallsAhead = 4;
  void Lock(Kind kind);
  void Unlock();

 private:
  bool MayGo(Kind kind, uint64_t ticket) const;
  std::mutex mutex_;
  std::condition_variable turn_;
  bool held_ = false;
  uint64_t next_[2] = {0, 0};     // the next ticket of each kind
  uint64_t serving_[2] = {0, 0};  // the ticket whose turn it is
  int shorts_in_a_row_ = 0;       // short calls that went while a capture waited
};

// What the generator plays, as the server knows it (Instrument::Generator).
struct GeneratorState {
  enum class Table {
    kUnknown,  // a real instrument's table before the server sent one
    kShape,    // a shape drawn by the server (or the virtual instrument's own sine), redrawn for every plan
    kUser,     // a table a user sent, which plays as sent
  };
  Json plan;  // the last plan, its "frequency" what plays now; null before any plan or published state
  Table table = Table::kUnknown;
  std::string shape;                // kShape: "sine", "square" or "triangle"
  double volts = 0;                 // kShape: the peak volts it was drawn with
  uint32_t points = 0, cycles = 0;  // of the table that plays (0 when unknown)
};

// What the status registers of a SCPI connection read of a slot (the OPERation and QUEStionable conditions).
struct SlotConditions {
  bool output_on = false;    // the generator's output is on
  bool plan_warned = false;  // the generator does not play the frequency asked
  bool silent = false;       // the instrument did not answer its last call
  // The function whose last reading was an overload (the record's mode), none when the last reading was
  // none.
  enum class Overload {
    kNone,
    kVoltage,
    kCurrent,
    kResistance,
    kCapacitance,
    kOther
  } overload = Overload::kNone;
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
  // The plan, with "warnings" where it does not play as asked; the last shape drawn anew for it.
  Json Frequency(uint32_t slot, double hz);
  // A user's table.
  Json Waveform(uint32_t slot, const std::vector<uint16_t>& samples);
  // `shape` ("sine", "square", "triangle") drawn for the last plan (a plan of kPresetHertz first when there
  // is none) at `volts` peak; the plan.
  Json Shape(uint32_t slot, const std::string& shape, double volts);
  GeneratorState Generator(uint32_t slot);
  // Every setting of `slot` as the server knows it (by export and selector): what it set, and on the virtual
  // instrument its published state, every setting of the reset column included; the last frequency plan; the
  // generator's table: {"slot", "controls": [{"name", "args"}], "frequency": plan or null, "generator":
  // {"table": "unknown"|"shape"|"user", "shape", "volts", "points"}}.
  Json Settings(uint32_t slot);
  // One setting of Settings: the arguments of `name` with these leading `selectors`, or none when unknown.
  std::optional<std::vector<uint32_t>> Setting(uint32_t slot, const std::string& name,
                                               const std::vector<uint32_t>& selectors);
  // *RST: the generator's output off, every control of the reset column to its reset value (never an
  // irreversible one), a plan of kPresetHertz and a sine of kDefaultVolts.
  void Reset(uint32_t slot);
  // What the status registers read; never calls the instrument.
  SlotConditions Conditions(uint32_t slot);
  // *TST?: 0, or the sum of: 1 the instrument did not answer its device-information request; 2 the shipped
  // library is not the version of this tool; 4 the device library is not the one asked for (the virtual
  // instrument's with --sim, another one without).
  int SelfTest(uint32_t slot);

  // For the raw calls of POST /api/call (calls.cpp): the library's own result, never an exception for it.
  // Sends the control, remembered as Send remembers it when acknowledged.
  int32_t SendRaw(uint32_t slot, const Control& control, const std::vector<uint32_t>& values);
  // Plans `hz`; `points` and `cycles` as the library left them. When acknowledged, the plan (with its
  // warnings) is remembered, the last shape drawn anew for it, and the plan put in `answer`.
  int32_t PlanRaw(uint32_t slot, double hz, int16_t& points, int16_t& cycles, Json* answer = nullptr);
  // Downloads a user's table; the library's result.
  int32_t DownloadRaw(uint32_t slot, const std::vector<uint16_t>& samples);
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
  // The last capture started of one slot: its frame to come, for the requests that arrived while the one
  // before it was under way.
  struct Capture {
    std::shared_future<std::shared_ptr<const Frame>> frame;
    uint64_t number = 0;   // counted from 1
    uint64_t changes = 0;  // changes_ when it started
  };
  // What the server knows of one slot: what it set, the generator, the conditions.
  using Key = std::pair<std::string, std::vector<uint32_t>>;  // export, selectors
  struct Remembered {
    std::map<Key, std::vector<uint32_t>> controls;
    GeneratorState generator;
    bool read_state = false;  // the virtual instrument's generator was read into `generator`
    bool output_on = false;   // what `controls` holds of the generator's output, kept at hand
    bool silent = false;
    SlotConditions::Overload overload = SlotConditions::Overload::kNone;
  };
  // The records of `slot`, the virtual instrument's published generator read in on first use. Under records_.
  Remembered& Records(uint32_t slot);
  // What the virtual instrument's state holds of the settings of `slot` (nothing on a real one): every
  // control of the reset column with its selectors. Under records_.
  void ReadVirtualSettings(uint32_t slot, std::map<Key, std::vector<uint32_t>>& controls);
  // One of them: the arguments of `control` with `selectors`, or none.
  std::optional<std::vector<uint32_t>> VirtualArguments(uint32_t slot, const Control& control,
                                                        const std::vector<uint32_t>& selectors);
  void ReadVirtualGenerator(uint32_t slot, GeneratorState& generator);
  // Records whether the instrument answered a call of `slot`.
  void Answered(uint32_t slot, bool ok);
  // After an acknowledged control: remembers its arguments; after a command that is no setting, on a real
  // instrument, forgets what it may have changed (the settings of its family). Under records_.
  void Remember(uint32_t slot, const Control& control, const std::vector<uint32_t>& values);
  // The generator's calls, under the instrument's lock (Lock held by the caller).
  int32_t PlanLocked(uint32_t slot, double hz, int16_t& points, int16_t& cycles, Json* answer);
  Json PlanOrFail(uint32_t slot, double hz);  // the plan, or InstrumentFailure when not acknowledged
  int32_t DownloadLocked(uint32_t slot, const std::vector<uint16_t>& samples);
  void DrawLocked(uint32_t slot, const std::string& shape, double volts, uint32_t points, uint32_t cycles);
  // What a table of `points` samples spanning `cycles` periods plays with the plan's divider, and the plan's
  // warnings for it. Under records_.
  static void PlayTable(Json& plan, uint32_t points, uint32_t cycles);

  class Hold;  // the instrument's lock for one call or a run of them

  const Session& session_;
  // The virtual instrument's hooks (null on a real instrument).
  int32_t (*virtual_setting_)(uint32_t, uint32_t, uint32_t, uint32_t*) = nullptr;
  uint32_t (*virtual_waveform_)(uint32_t, uint16_t*, uint32_t) = nullptr;
  uint32_t (*virtual_own_table_)(uint32_t*) = nullptr;
  metrics::Registry figures_;
  CallLock calls_;      // held for every library call
  std::mutex records_;  // for the records of what they did (never held while waiting for calls_)
  CaptureFolder capture_folder_;
  std::atomic<uint64_t> captures_started_{0};
  std::map<uint32_t, Capture> captures_;  // under calls_
  std::map<uint32_t, Remembered> remembered_;
  std::atomic<uint64_t> changes_{0};
  std::chrono::steady_clock::time_point clock_;  // under calls_
};

// The frequency *RST, DEF and a shape drawn before any plan use.
inline constexpr double kPresetHertz = 1000;

}  // namespace tool::serve
