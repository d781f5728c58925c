#include "tools/quorvin/serve/instrument.h"

#include <filesystem>

#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/operations.h"
#include "tools/quorvin/layer/png.h"
#include "tools/quorvin/layer/reading.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/layer/samples.h"
#include "tools/quorvin/layer/text.h"

namespace tool::serve {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBitmapBytes = QUORVIN_SCREENSHOT_FILE_SIZE;
// The command code of the generator's clock divider (DDSSetFrequency sends it).
constexpr uint32_t kGeneratorDividerCode = 60;

// What the device library makes of the numbers, for the panel's labels (null when it publishes nothing).
Json Tables(const DeviceMeanings& meanings) {
  // The whole table is null here, which differs from a table with empty lists: that one means
  // meanings exist, but none for these two controls.
  if (meanings.empty()) return nullptr;
  Json volts = Json::array(), times = Json::array(), texts = Json::object();
  // The count comes first because at() throws on a missing key. The conditional yields a copy,
  // which lives as long as the loop does.
  for (const auto& value : meanings.values.count("DSOSetVOLTDIV") ? meanings.values.at("DSOSetVOLTDIV")
                                                                  : decltype(meanings.values)::mapped_type{})
    volts.push_back(value.second);
  for (const auto& value : meanings.values.count("DSOSetTimeBase") ? meanings.values.at("DSOSetTimeBase")
                                                                   : decltype(meanings.values)::mapped_type{})
    times.push_back(value.second);
  // The key joins control and variant without a separator; a later row with the same joined key
  // replaces the earlier one.
  for (const DeviceMeanings::ControlText& row : meanings.controls)
    texts[row.control + row.variant] = row.text;
  return {{"volts_per_div", volts}, {"time_per_div", times}, {"meanings", texts}};
}

std::string SlotText(uint32_t slot) {
  return "the instrument at slot " + std::to_string(slot);
}

// The control that sets the range of the meter's function (the record's mode: 0 voltage, 1 current, 2
// resistance), whose values name the ranges; nullptr for a function without one.
const char* RangeControl(uint32_t mode) {
  static const char* const kRangeControls[] = {"DMMSetVoltRange", "DMMSetCurrentRange", "DMMSetOHMRange"};
  // The bound is tested before the array is read: mode 1 gives DMMSetCurrentRange, mode 3 gives
  // nullptr.
  return mode < std::size(kRangeControls) ? kRangeControls[mode] : nullptr;
}

// The control that switches the generator's output (1 on, 0 off).
constexpr std::string_view kOutputControl = "DDSSetPowerOn";

const char* TableName(GeneratorState::Table table) {
  switch (table) {
    case GeneratorState::Table::kShape:
      return "shape";
    case GeneratorState::Table::kUser:
      return "user";
    case GeneratorState::Table::kUnknown:
      break;
  }
  return "unknown";
}

// The arguments of one call of a control's reset.
std::vector<uint32_t> ResetArguments(const Control& control, const quorvin::controls::ResetCall& call) {
  if (control.arity == 1) return {call.value};
  return {call.sel, call.value};
}

}  // namespace

// A library call through Counted, by the export's name in the header: QUORVIN_COUNTED(DMMGetInfo, 0, slot,
// &record).
#define QUORVIN_COUNTED(function, success, ...) \
  Counted(#function, success, [&] { return QUORVIN_EXPORT(session_, function)(__VA_ARGS__); })

bool CallLock::MayGo(Kind kind, uint64_t ticket) const {
  const int k = static_cast<int>(kind);
  if (held_ || serving_[k] != ticket) return false;
  const bool shorts_wait = next_[0] != serving_[0];
  const bool captures_wait = next_[1] != serving_[1];
  if (kind == Kind::kShort) return !captures_wait || shorts_in_a_row_ < kShortCallsAhead;
  return !shorts_wait || shorts_in_a_row_ >= kShortCallsAhead;
}

void CallLock::Lock(Kind kind) {
  const int k = static_cast<int>(kind);
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_[k]++;
  turn_.wait(lock, [&] { return MayGo(kind, ticket); });
  held_ = true;
  ++serving_[k];
  const bool captures_wait = next_[1] != serving_[1];
  shorts_in_a_row_ = kind == Kind::kShort && captures_wait ? shorts_in_a_row_ + 1 : 0;
}

void CallLock::Unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  turn_.notify_all();
}

class Instrument::Hold {
 public:
  explicit Hold(CallLock& lock, CallLock::Kind kind = CallLock::Kind::kShort) : lock_(lock) {
    lock_.Lock(kind);
  }
  ~Hold() { lock_.Unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CallLock& lock_;
};

// An empty `success` means the result says nothing about failure, so whatever the call returns is
// counted as a success. A call that throws is not recorded at all. No lock is taken here.
template <typename Call>
int32_t Instrument::Counted(std::string_view export_name, std::optional<int32_t> success, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  const int32_t result = call();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures_.RecordCall(export_name, !success || result == *success, seconds);
  return result;
}

// Finds in the manifest which result means success, then counts like the macro: for a kZeroOk
// export a result of -1 is recorded as a failure, while for an export returning a count it is not.
// A name the manifest lacks is treated as kAlwaysZero and so is never counted as failed. The mutex
// is left to the caller.
int32_t Instrument::CountedCall(std::string_view export_name, const std::function<int32_t()>& call) {
  using quorvin::manifest::Result;
  std::optional<int32_t> success;
  const quorvin::manifest::Export* entry = quorvin::manifest::Lookup(export_name);
  switch (entry != nullptr ? entry->result : Result::kAlwaysZero) {
    case Result::kZeroOk:
      success = 0;
      break;
    case Result::kOneOk:
      success = 1;
      break;
    default:  // a count, a byte or a constant: a call that answered
      break;
  }
  return Counted(export_name, success, call);
}

// The bitmap is encoded on first use and outside the instrument's lock, so a slow encoding holds
// up no library call. Threads sharing the frame wait for the one encoding; if it throws, the next
// caller tries again.
const std::vector<uint8_t>& Frame::png() const {
  std::call_once(png_once_, [this] { png_ = BitmapToPng(bmp_.data(), bmp_.size()); });
  return png_;
}

Instrument::Instrument(const Session& session) : session_(session), clock_(std::chrono::steady_clock::now()) {
  if (session_.sim()) {
    virtual_setting_ =
        reinterpret_cast<decltype(virtual_setting_)>(session_.DeviceLibraryFunction("VirtualSetting"));
    virtual_waveform_ =
        reinterpret_cast<decltype(virtual_waveform_)>(session_.DeviceLibraryFunction("VirtualWaveform"));
    virtual_own_table_ =
        reinterpret_cast<decltype(virtual_own_table_)>(session_.DeviceLibraryFunction("VirtualOwnTable"));
  }
}

// After every acknowledged change, under the instrument's lock, so that the saves follow the changes in
// order.
void Instrument::Keep() {
  // Throws a plain runtime_error rather than an InstrumentFailure, because the instrument did take
  // the change and only the saving failed.
  if (!session_.KeepState())
    throw std::runtime_error(
        "the change was acknowledged, but the virtual instrument's state could not be "
        "saved to " +
        session_.options().sim_state + ": " + SystemError());
}

Instrument::~Instrument() = default;

void Instrument::FollowWallClock() {
  // On the virtual instrument the meter's inputs drift with its clock: let that clock keep up with the wall.
  if (!session_.sim()) return;
  // Advances by the time since the previous call: readings at 2.0 s and 2.5 s move the virtual
  // clock by 0.5 s. The caller holds the mutex, which guards clock_ as well.
  const auto now = std::chrono::steady_clock::now();
  // Only the virtual clock: a real sleep here (Wait with --sim-realtime) would hold the instrument.
  session_.AdvanceVirtualClock(std::chrono::duration<double>(now - clock_).count());
  // Stores the `now` taken above, not a fresh one, so that the time spent advancing the clock is
  // counted at the next call instead of being lost.
  clock_ = now;
}

void Instrument::Answered(uint32_t slot, bool ok) {
  std::lock_guard lock(records_);
  remembered_[slot].silent = !ok;
}

bool Instrument::Reachable(uint32_t slot) {
  if (slot >= QUORVIN_DEVICE_LIST_SIZE) return false;
  uint8_t list[QUORVIN_DEVICE_LIST_SIZE] = {};
  Hold hold(calls_);
  QUORVIN_COUNTED(ZRGetUSBDeviceList, std::nullopt, list);
  return list[slot] != 0;
}

uint32_t Instrument::Listed() {
  uint8_t list[QUORVIN_DEVICE_LIST_SIZE] = {};
  {
    Hold hold(calls_);
    QUORVIN_COUNTED(ZRGetUSBDeviceList, std::nullopt, list);
  }
  uint32_t slots = 0;
  for (uint32_t slot = 0; slot < QUORVIN_DEVICE_LIST_SIZE; ++slot)
    if (list[slot] != 0) slots |= 1u << slot;
  return slots;
}

Json Instrument::Instruments() {
  struct Found {
    uint32_t slot;
    bool opens, informed;
    DeviceInfo info;
  };
  std::vector<Found> found;
  {
    Hold hold(calls_);
    uint8_t list[QUORVIN_DEVICE_LIST_SIZE] = {};
    QUORVIN_COUNTED(ZRGetUSBDeviceList, std::nullopt, list);
    for (uint32_t slot = 0; slot < QUORVIN_DEVICE_LIST_SIZE; ++slot) {
      if (list[slot] == 0) continue;
      Found item{slot, QUORVIN_COUNTED(ZRUSBCheckConnect, 0, slot) == 0, false, {}};
      if (item.opens) item.informed = QUORVIN_COUNTED(ZRGetDeviceInfo, 0, slot, &item.info) == 0;
      found.push_back(item);
    }
  }
  Json instruments = Json::array();
  for (const Found& item : found) {
    Json entry = {{"slot", item.slot}, {"opens", item.opens}, {"model", nullptr}, {"serial", nullptr}};
    if (item.informed) {
      entry["model"] = FieldText(item.info.textW3);
      entry["serial"] = FieldText(item.info.textW23);
    }
    instruments.push_back(entry);
  }
  return {{"slot", session_.slot()}, {"instruments", instruments}};
}

Json Instrument::Info(uint32_t slot) {
  DeviceInfo info{};
  int32_t result = 0;
  {
    Hold hold(calls_);
    result = QUORVIN_COUNTED(ZRGetDeviceInfo, 0, slot, &info);
  }
  Answered(slot, result == 0);
  if (result != 0)
    throw InstrumentFailure("ZRGetDeviceInfo",
                            "ZRGetDeviceInfo could not read the device information of " + SlotText(slot));
  return {{"slot", slot},
          {"virtual", session_.sim()},
          {"model", FieldText(info.textW3)},
          {"serial", FieldText(info.textW23)},
          {"build_date", BuildDate(info.dateCode)},
          {"date_code", info.dateCode},
          {"words",
           {{"W0", info.wordW0},
            {"W1", info.wordW1},
            {"W2", info.wordW2},
            {"W43", info.wordW43},
            {"W45", info.wordW45}}},
          {"tables", Tables(session_.meanings())}};
}

Json Instrument::Meter(uint32_t slot) {
  DmmInfo record{};
  record.pointCode = -1;  // left so when the frame names no decimal point
  record.rangeIndex = 0xFF;
  int32_t result = 0;
  {
    Hold hold(calls_);
    FollowWallClock();
    result = QUORVIN_COUNTED(DMMGetInfo, 0, slot, &record);
  }
  Answered(slot, result == 0);
  if (result != 0)
    throw InstrumentFailure("DMMGetInfo", "DMMGetInfo got no reading from " + SlotText(slot) +
                                              " (no frame, or the meter flags no function: is it on?)");
  const Reading reading = DescribeReading(record);
  {
    std::lock_guard lock(records_);
    using Overload = SlotConditions::Overload;
    static constexpr Overload kByMode[] = {Overload::kVoltage, Overload::kCurrent, Overload::kResistance,
                                           Overload::kOther,   Overload::kOther,   Overload::kCapacitance};
    remembered_[slot].overload = !reading.overload                  ? Overload::kNone
                                 : record.mode < std::size(kByMode) ? kByMode[record.mode]
                                                                    : Overload::kOther;
  }
  const bool ranged = record.manualRange != 0 && record.rangeIndex != 0xFF;
  // The range's name as the device library publishes it (null where it publishes none).
  const char* range_control = RangeControl(record.mode);
  const std::string range_label =
      ranged && range_control != nullptr ? meanings().Label(range_control, record.rangeIndex) : "";
  return {{"value", reading.overload ? Json(nullptr) : Json(reading.si_value)},
          {"unit", reading.si_unit},
          {"display", reading.text},
          {"number", reading.number},
          {"prefix", reading.prefix},
          {"function", reading.function},
          {"details", reading.details},
          {"overload", reading.overload},
          {"ac", record.acDc != 0},
          {"manual_range", record.manualRange != 0},
          {"range", ranged ? Json(record.rangeIndex) : Json(nullptr)},
          {"range_label", range_label.empty() ? Json(nullptr) : Json(range_label)},
          {"relative", record.relative != 0},
          {"time", std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()}};
}

// The lock is held for the library's call alone: the file it wrote (one name per capture) is read after, and
// those who share the capture wait for its frame outside the lock.
std::shared_ptr<const Frame> Instrument::Screen(uint32_t slot) {
  const uint64_t arrival = captures_started_.load();
  std::promise<std::shared_ptr<const Frame>> promise;
  std::shared_future<std::shared_ptr<const Frame>> shared;
  std::string leaf, file;
  int32_t result = 0;
  {
    Hold hold(calls_, CallLock::Kind::kCapture);
    Capture& capture = captures_[slot];
    if (capture.frame.valid() && capture.number > arrival && capture.changes == changes_) {
      shared = capture.frame;
    } else {
      capture.number = ++captures_started_;
      capture.changes = changes_;
      capture.frame = promise.get_future().share();
      leaf = "screen-" + std::to_string(capture.number) + ".bmp";
      try {
        file = capture_folder_.LibraryName(leaf);
      } catch (...) {
        promise.set_exception(std::current_exception());  // those who share it learn why too
        throw;
      }
      result = QUORVIN_COUNTED(ZRScreenShoot, 0, slot, file.c_str());
    }
  }
  if (shared.valid()) return shared.get();  // the capturer's frame, or its failure
  // A whole screen and one byte more (a longer file is no screen); the file is removed.
  const std::vector<uint8_t> bmp =
      capture_folder_.Take(leaf, kBitmapBytes + 1).value_or(std::vector<uint8_t>());
  const bool whole = result == 0 && bmp.size() == kBitmapBytes;
  Answered(slot, whole);
  if (!whole) {
    const InstrumentFailure failure(
        "ZRScreenShoot", result != 0 ? "ZRScreenShoot could not read the screen of " + SlotText(slot)
                                     : "ZRScreenShoot wrote no whole image of the screen");
    promise.set_exception(std::make_exception_ptr(failure));
    throw failure;
  }
  figures_.CountCapture(slot);
  auto frame = std::make_shared<const Frame>(bmp);
  promise.set_value(frame);
  return frame;
}

void Instrument::Remember(uint32_t slot, const Control& control, const std::vector<uint32_t>& values) {
  Remembered& remembered = Records(slot);
  using quorvin::controls::Reset;
  if (control.entry->reset != Reset::kValues) {
    // A command (an auto set-up, a factory set-up, a step) changes settings of its family in ways only the
    // instrument knows: what the server set of them before no longer holds. The virtual instrument says what
    // they are now.
    for (auto it = remembered.controls.begin(); it != remembered.controls.end();) {
      const Control* other = FindControl(it->first.first);
      const bool same_family = other != nullptr && other->entry->tool_family == control.entry->tool_family;
      it = same_family ? remembered.controls.erase(it) : std::next(it);
    }
    ReadVirtualSettings(slot, remembered.controls);
  }
  // Remembered by the export and its selectors (every argument but the value, the last).
  if (control.arity > 0) {
    const auto end = values.begin() + control.arity;
    remembered.controls[{control.export_name, std::vector<uint32_t>(values.begin(), end - 1)}] =
        std::vector<uint32_t>(values.begin(), end);
  }
  if (control.export_name == kOutputControl) {
    remembered.output_on = values[0] != 0;
    figures_.SetOutput(slot, remembered.output_on);
  }
}

int32_t Instrument::SendRaw(uint32_t slot, const Control& control, const std::vector<uint32_t>& values) {
  for (int i = 0; i < control.arity; ++i) rules::ControlArgumentValue(*control.entry, i, values.at(i));
  Hold hold(calls_);
  ++changes_;
  const int32_t result = Counted(control.export_name, control.acknowledged,
                                 [&] { return control.call(session_, slot, values.data()); });
  Answered(slot, result == control.acknowledged);
  if (result == control.acknowledged) {
    {
      std::lock_guard lock(records_);
      Remember(slot, control, values);
    }
    Keep();
  }
  return result;
}

Json Instrument::Send(uint32_t slot, const Control& control, const std::vector<uint32_t>& values) {
  const int32_t result = SendRaw(slot, control, values);
  const std::string call = Call(control, values);
  if (result != control.acknowledged)
    throw InstrumentFailure(control.export_name, call + " was not acknowledged by " + SlotText(slot));
  Json args = Json::array();
  // Shown as signed, so an argument passed as 0xFFFFFFFF reads -1 in the answer.
  for (int i = 0; i < control.arity; ++i) args.push_back(static_cast<int32_t>(values[i]));
  return {{"name", control.export_name}, {"args", args}, {"call", call}, {"acknowledged", true}};
}

// ---- The generator ------------------------------------------------------------------------------------

void Instrument::PlayTable(Json& plan, uint32_t points, uint32_t cycles) {
  const auto divider = plan["divider"].get<uint32_t>();
  Plan planned{0, divider, plan["points"].get<int16_t>(), plan["cycles"].get<int16_t>(), 0};
  planned.produced_hz = ProducedFrequency(divider, planned.points, planned.cycles);
  planned.hz = plan["asked"].is_number() ? plan["asked"].get<double>() : planned.produced_hz;
  std::vector<std::string> warnings = PlanWarnings(planned);
  double plays = planned.produced_hz;
  if (points != 0 && points != static_cast<uint32_t>(planned.points)) {
    plays = ProducedFrequency(divider, static_cast<int>(points), static_cast<int>(cycles));
    warnings.push_back("the table of " + std::to_string(points) +
                       " samples sent last still plays: " + Number(plays) + " Hz, not the plan's " +
                       Number(planned.produced_hz) + " Hz for " + std::to_string(planned.points) +
                       " points (send a table of that many samples, or a shape)");
  }
  plan["frequency"] = JsonNumber(plays);
  plan["warnings"] = warnings;
}

void Instrument::DrawLocked(uint32_t slot, const std::string& shape, double volts, uint32_t points,
                            uint32_t cycles) {
  const std::vector<uint16_t> samples = MakeShape(shape, points, cycles, volts);
  ++changes_;
  const int32_t result =
      QUORVIN_COUNTED(DDSDownload, 0, slot, static_cast<int32_t>(samples.size()), samples.data());
  Answered(slot, result == 0);
  if (result != 0)
    throw InstrumentFailure("DDSDownload", "DDSDownload of the " + shape + " (" + std::to_string(points) +
                                               " samples) failed at " + SlotText(slot));
  {
    std::lock_guard lock(records_);
    GeneratorState& generator = Records(slot).generator;
    generator.table = GeneratorState::Table::kShape;
    generator.shape = shape;
    generator.volts = volts;
    generator.points = points;
    generator.cycles = cycles;
    if (!generator.plan.is_null()) PlayTable(generator.plan, points, cycles);
  }
  Keep();
}

int32_t Instrument::PlanLocked(uint32_t slot, double hz, int16_t& points, int16_t& cycles, Json* answer) {
  Plan plan{hz, PlannedDivider(hz), 0, 0, 0};
  ++changes_;
  const int32_t result = QUORVIN_COUNTED(DDSSetFrequency, 0, slot, hz, &points, &cycles);
  Answered(slot, result == 0);
  if (result != 0) return result;
  plan.points = points;
  plan.cycles = cycles;
  plan.produced_hz = ProducedFrequency(plan.divider, plan.points, plan.cycles);
  GeneratorState generator;
  {
    std::lock_guard lock(records_);
    GeneratorState& held = Records(slot).generator;
    held.plan = {{"asked", JsonNumber(hz)}, {"frequency", JsonNumber(plan.produced_hz)},
                 {"divider", plan.divider}, {"points", plan.points},
                 {"cycles", plan.cycles},   {"warnings", PlanWarnings(plan)}};
    // A user's table plays on as it was sent, now at the plan's rate.
    if (held.table == GeneratorState::Table::kUser) PlayTable(held.plan, held.points, held.cycles);
    generator = held;
  }
  Keep();
  // The last shape drawn anew for the plan's points, so that the frequency that plays is the plan's.
  if (generator.table == GeneratorState::Table::kShape && points > 0 && cycles > 0) {
    try {
      DrawLocked(slot, generator.shape, generator.volts, static_cast<uint32_t>(points),
                 static_cast<uint32_t>(cycles));
    } catch (const InstrumentFailure& failure) {
      std::lock_guard lock(records_);
      GeneratorState& held = Records(slot).generator;
      held.table = GeneratorState::Table::kUnknown;
      held.plan["warnings"].push_back(std::string(failure.what()) + ": what plays is not known");
    }
  }
  std::lock_guard lock(records_);
  const GeneratorState& held = Records(slot).generator;
  figures_.SetFrequency(slot, held.plan["frequency"].get<double>());
  if (answer != nullptr) *answer = held.plan;
  return result;
}

int32_t Instrument::PlanRaw(uint32_t slot, double hz, int16_t& points, int16_t& cycles, Json* answer) {
  rules::Frequency(hz);
  Hold hold(calls_);
  return PlanLocked(slot, hz, points, cycles, answer);
}

Json Instrument::PlanOrFail(uint32_t slot, double hz) {
  int16_t points = 0, cycles = 0;
  Json answer;
  if (PlanLocked(slot, hz, points, cycles, &answer) != 0)
    throw InstrumentFailure("DDSSetFrequency", "DDSSetFrequency: the divider " +
                                                   std::to_string(PlannedDivider(hz)) +
                                                   " was not acknowledged by " + SlotText(slot));
  return answer;
}

Json Instrument::Frequency(uint32_t slot, double hz) {
  Hold hold(calls_);
  return PlanOrFail(slot, hz);
}

int32_t Instrument::DownloadLocked(uint32_t slot, const std::vector<uint16_t>& samples) {
  ++changes_;
  const int32_t result =
      QUORVIN_COUNTED(DDSDownload, 0, slot, static_cast<int32_t>(samples.size()), samples.data());
  Answered(slot, result == 0);
  if (result != 0) return result;
  {
    std::lock_guard lock(records_);
    GeneratorState& generator = Records(slot).generator;
    generator.table = GeneratorState::Table::kUser;
    generator.shape.clear();
    generator.points = static_cast<uint32_t>(samples.size());
    // A table as long as the plan's was made for it (as gen shape and the panel make theirs): it spans the
    // plan's cycles. Any other is one period.
    generator.cycles = 1;
    if (!generator.plan.is_null()) {
      if (generator.plan["points"].get<int64_t>() == static_cast<int64_t>(samples.size()))
        generator.cycles = generator.plan["cycles"].get<uint32_t>();
      PlayTable(generator.plan, generator.points, generator.cycles);
      figures_.SetFrequency(slot, generator.plan["frequency"].get<double>());
    }
  }
  Keep();
  return result;
}

int32_t Instrument::DownloadRaw(uint32_t slot, const std::vector<uint16_t>& samples) {
  rules::SampleCount(samples.size());
  Hold hold(calls_);
  return DownloadLocked(slot, samples);
}

Json Instrument::Waveform(uint32_t slot, const std::vector<uint16_t>& samples) {
  if (DownloadRaw(slot, samples) != 0)
    throw InstrumentFailure("DDSDownload", "DDSDownload of " + std::to_string(samples.size()) +
                                               " samples failed at " + SlotText(slot));
  return {{"samples", samples.size()}};
}

Json Instrument::Shape(uint32_t slot, const std::string& shape, double volts) {
  Hold hold(calls_);
  Json plan;
  {
    std::lock_guard lock(records_);
    plan = Records(slot).generator.plan;
  }
  if (plan.is_null()) plan = PlanOrFail(slot, kPresetHertz);
  const auto points = plan["points"].get<uint32_t>(), cycles = plan["cycles"].get<uint32_t>();
  if (points < 1 || cycles < 1)
    throw InstrumentFailure("DDSSetFrequency", "the frequency plan leaves no table to draw the shape in");
  DrawLocked(slot, shape, volts, points, cycles);
  std::lock_guard lock(records_);
  return Records(slot).generator.plan;
}

GeneratorState Instrument::Generator(uint32_t slot) {
  std::lock_guard lock(records_);
  return Records(slot).generator;
}

// ---- What the server knows -----------------------------------------------------------------------------

Instrument::Remembered& Instrument::Records(uint32_t slot) {
  Remembered& remembered = remembered_[slot];
  if (!remembered.read_state) {
    remembered.read_state = true;
    ReadVirtualGenerator(slot, remembered.generator);
    // The virtual instrument's published settings, once: afterwards the server knows what it changes (and
    // reads them again after a command that changes them its own way). So a reading of the records never
    // waits for the virtual instrument, which holds its lock while it draws a screen.
    ReadVirtualSettings(slot, remembered.controls);
    const auto output = remembered.controls.find({std::string(kOutputControl), {}});
    if (output != remembered.controls.end()) {
      remembered.output_on = output->second.back() != 0;
      figures_.SetOutput(slot, remembered.output_on);
    }
    if (!remembered.generator.plan.is_null())
      figures_.SetFrequency(slot, remembered.generator.plan["frequency"].get<double>());
  }
  return remembered;
}

std::optional<std::vector<uint32_t>> Instrument::VirtualArguments(uint32_t slot, const Control& control,
                                                                  const std::vector<uint32_t>& selectors) {
  using quorvin::controls::Layout;
  const quorvin::controls::Control& entry = *control.entry;
  if (virtual_setting_ == nullptr || entry.code < 0 || entry.reset != quorvin::controls::Reset::kValues)
    return std::nullopt;
  const bool pair = entry.layout == Layout::kPair8x8 || entry.layout == Layout::kPair8x16;
  if (entry.layout == Layout::kOneByte && entry.arity == 1 && selectors.empty()) {
    uint32_t value = 0;
    virtual_setting_(slot, static_cast<uint32_t>(entry.code), 0, &value);
    return std::vector<uint32_t>{value};
  }
  if (!pair || entry.arity != 2 || selectors.size() != 1) return std::nullopt;
  for (int i = 0; i < entry.reset_count; ++i) {
    if (entry.resets[static_cast<std::size_t>(i)].sel != selectors[0]) continue;
    uint32_t value = 0;
    virtual_setting_(slot, static_cast<uint32_t>(entry.code), selectors[0], &value);
    return std::vector<uint32_t>{selectors[0], value};
  }
  return std::nullopt;
}

void Instrument::ReadVirtualSettings(uint32_t slot, std::map<Key, std::vector<uint32_t>>& controls) {
  if (virtual_setting_ == nullptr) return;
  for (const Control& control : Controls()) {
    const quorvin::controls::Control& entry = *control.entry;
    for (int i = 0; i < entry.reset_count; ++i) {
      std::vector<uint32_t> selectors;
      if (control.arity == 2) selectors.push_back(entry.resets[static_cast<std::size_t>(i)].sel);
      if (auto args = VirtualArguments(slot, control, selectors))
        controls[{control.export_name, selectors}] = std::move(*args);
    }
  }
}

// The generator as the virtual instrument publishes it: its clock divider, and its downloaded table (a
// user's, one period) or, without one, its own sine. Nothing plays before a divider or a table was sent.
void Instrument::ReadVirtualGenerator(uint32_t slot, GeneratorState& generator) {
  if (virtual_setting_ == nullptr || virtual_waveform_ == nullptr || virtual_own_table_ == nullptr) return;
  uint32_t divider = 0;
  const bool divided = virtual_setting_(slot, kGeneratorDividerCode, 0, &divider) == 1;
  const uint32_t downloaded = virtual_waveform_(slot, nullptr, 0);
  if (downloaded > 0) {
    generator.table = GeneratorState::Table::kUser;
    generator.points = downloaded;
  } else {
    uint32_t microvolts = 0;
    generator.table = GeneratorState::Table::kShape;
    generator.shape = "sine";
    generator.points = virtual_own_table_(&microvolts);
    generator.volts = microvolts * 1e-6;
  }
  generator.cycles = 1;
  if (!divided && downloaded == 0) return;
  const double plays = ProducedFrequency(divider, static_cast<int>(generator.points), 1);
  const int16_t points =
      static_cast<int16_t>(std::min<uint32_t>(generator.points, QUORVIN_GENERATOR_MAX_POINTS));
  generator.plan = {{"asked", JsonNumber(plays)},
                    {"frequency", JsonNumber(plays)},
                    {"divider", divider},
                    {"points", points},
                    {"cycles", 1},
                    {"warnings", Json::array()}};
}

Json Instrument::Settings(uint32_t slot) {
  Json controls = Json::array(), frequency, generator;
  {
    std::lock_guard lock(records_);
    Remembered& remembered = Records(slot);
    for (const auto& [key, args] : remembered.controls)
      controls.push_back({{"name", key.first}, {"args", args}});
    const GeneratorState& held = remembered.generator;
    frequency = held.plan;
    generator = {
        {"table", TableName(held.table)},
        {"shape", held.shape.empty() ? Json(nullptr) : Json(held.shape)},
        {"volts", held.table == GeneratorState::Table::kShape ? JsonNumber(held.volts) : Json(nullptr)},
        {"points", held.points > 0 ? Json(held.points) : Json(nullptr)}};
  }
  return {{"slot", slot}, {"controls", controls}, {"frequency", frequency}, {"generator", generator}};
}

std::optional<std::vector<uint32_t>> Instrument::Setting(uint32_t slot, const std::string& name,
                                                         const std::vector<uint32_t>& selectors) {
  std::lock_guard lock(records_);
  Remembered& remembered = Records(slot);
  const auto found = remembered.controls.find({name, selectors});
  if (found == remembered.controls.end()) return std::nullopt;
  return found->second;
}

SlotConditions Instrument::Conditions(uint32_t slot) {
  SlotConditions conditions;
  std::lock_guard lock(records_);
  Remembered& remembered = Records(slot);
  conditions.silent = remembered.silent;
  conditions.overload = remembered.overload;
  const GeneratorState& generator = remembered.generator;
  conditions.plan_warned = !generator.plan.is_null() && !generator.plan["warnings"].empty();
  conditions.output_on = remembered.output_on;
  return conditions;
}

void Instrument::Reset(uint32_t slot) {
  Hold hold(calls_);
  const Control* output = FindControl(kOutputControl);
  std::vector<std::pair<const Control*, std::vector<uint32_t>>> calls;
  calls.push_back({output, {0}});  // first: nothing plays while the rest changes
  for (const Control& control : Controls()) {
    const quorvin::controls::Control& entry = *control.entry;
    if (entry.reset != quorvin::controls::Reset::kValues || &control == output) continue;
    for (int i = 0; i < entry.reset_count; ++i)
      calls.push_back({&control, ResetArguments(control, entry.resets[static_cast<std::size_t>(i)])});
  }
  for (const auto& [control, values] : calls) {
    ++changes_;
    const int32_t result = Counted(control->export_name, control->acknowledged,
                                   [&] { return control->call(session_, slot, values.data()); });
    Answered(slot, result == control->acknowledged);
    if (result != control->acknowledged)
      throw InstrumentFailure(control->export_name,
                              Call(*control, values) + " was not acknowledged by " + SlotText(slot));
    std::lock_guard lock(records_);
    Remember(slot, *control, values);
  }
  Keep();
  {
    // The plan draws the preset sine for its points, as it draws every shape anew.
    std::lock_guard lock(records_);
    GeneratorState& generator = Records(slot).generator;
    generator.table = GeneratorState::Table::kShape;
    generator.shape = "sine";
    generator.volts = kDefaultVolts;
  }
  PlanOrFail(slot, kPresetHertz);
  if (Generator(slot).table != GeneratorState::Table::kShape)
    throw InstrumentFailure("DDSDownload", "the preset sine could not be downloaded to " + SlotText(slot));
}

int Instrument::SelfTest(uint32_t slot) {
  int faults = 0;
  try {
    Info(slot);
  } catch (const InstrumentFailure&) {
    faults |= 1;
  }
  // The file the library's name leads to (libquorvin.so.1 names libquorvin.so.1.0.0.2).
  std::error_code error;
  const fs::path file = fs::canonical(ToPath(session_.library_file()), error);
  const std::string version = FileVersion(error ? session_.library_file() : FromPath(file));
  if (!version.empty() && version != ToolVersion()) faults |= 2;
  const bool virtual_bound = session_.DeviceLibraryFunction("VirtualSetting") != nullptr;
  if (virtual_bound != session_.sim()) faults |= 4;
  return faults;
}

void Instrument::Exclusive(bool change, const std::function<bool(const Session&)>& work) {
  Hold hold(calls_);
  if (change) ++changes_;
  if (work(session_) && change) Keep();
}

void Instrument::Forget() {
  Hold hold(calls_);
  ++changes_;
  std::lock_guard lock(records_);
  remembered_.clear();
  captures_.clear();
}

}  // namespace tool::serve
