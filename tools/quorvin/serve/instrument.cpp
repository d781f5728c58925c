#include "tools/quorvin/serve/instrument.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tools/quorvin/layer/operations.h"
#include "tools/quorvin/layer/png.h"
#include "tools/quorvin/layer/reading.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/layer/text.h"

namespace tool::serve {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBitmapBytes = QUORVIN_SCREENSHOT_FILE_SIZE;

// What the device library makes of the numbers, for the panel's labels (null when it publishes nothing).
Json Tables(const DeviceMeanings& meanings) {
  if (meanings.empty()) return nullptr;
  Json volts = Json::array(), times = Json::array(), texts = Json::object();
  for (const auto& value : meanings.values.count("DSOSetVOLTDIV") ? meanings.values.at("DSOSetVOLTDIV")
                                                                  : decltype(meanings.values)::mapped_type{})
    volts.push_back(value.second);
  for (const auto& value : meanings.values.count("DSOSetTimeBase") ? meanings.values.at("DSOSetTimeBase")
                                                                   : decltype(meanings.values)::mapped_type{})
    times.push_back(value.second);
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
  return mode < std::size(kRangeControls) ? kRangeControls[mode] : nullptr;
}

// The control that switches the generator's output (1 on, 0 off).
constexpr std::string_view kOutputControl = "DDSSetPowerOn";

}  // namespace

// A library call through Counted, by the export's name in the header: QUORVIN_COUNTED(DMMGetInfo, 0, slot,
// &record).
#define QUORVIN_COUNTED(function, success, ...) \
  Counted(#function, success, [&] { return QUORVIN_EXPORT(session_, function)(__VA_ARGS__); })

template <typename Call>
int32_t Instrument::Counted(std::string_view export_name, std::optional<int32_t> success, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  const int32_t result = call();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures_.RecordCall(export_name, !success || result == *success, seconds);
  return result;
}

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

const std::vector<uint8_t>& Frame::png() const {
  std::call_once(png_once_, [this] { png_ = BitmapToPng(bmp_.data(), bmp_.size()); });
  return png_;
}

Instrument::Instrument(const Session& session)
    : session_(session), clock_(std::chrono::steady_clock::now()) {}

// After every acknowledged change, under the instrument's lock, so that the saves follow the changes in
// order.
void Instrument::Keep() {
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
  const auto now = std::chrono::steady_clock::now();
  // Only the virtual clock: a real sleep here (Wait with --sim-realtime) would hold the instrument.
  session_.AdvanceVirtualClock(std::chrono::duration<double>(now - clock_).count());
  clock_ = now;
}

bool Instrument::Reachable(uint32_t slot) {
  if (slot >= QUORVIN_DEVICE_LIST_SIZE) return false;
  uint8_t list[QUORVIN_DEVICE_LIST_SIZE] = {};
  std::lock_guard lock(mutex_);
  QUORVIN_COUNTED(ZRGetUSBDeviceList, std::nullopt, list);
  return list[slot] != 0;
}

uint32_t Instrument::Listed() {
  uint8_t list[QUORVIN_DEVICE_LIST_SIZE] = {};
  {
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    result = QUORVIN_COUNTED(ZRGetDeviceInfo, 0, slot, &info);
  }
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
    std::lock_guard lock(mutex_);
    FollowWallClock();
    result = QUORVIN_COUNTED(DMMGetInfo, 0, slot, &record);
  }
  if (result != 0)
    throw InstrumentFailure("DMMGetInfo", "DMMGetInfo got no reading from " + SlotText(slot) +
                                              " (no frame, or the meter flags no function: is it on?)");
  const Reading reading = DescribeReading(record);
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

std::shared_ptr<const Frame> Instrument::Screen(uint32_t slot) {
  const uint64_t arrival = captures_started_.load();
  std::vector<uint8_t> bmp;
  int32_t result = 0;
  {
    std::lock_guard lock(mutex_);
    Capture& capture = captures_[slot];
    if (capture.frame && capture.frame_number > arrival && capture.frame_changes == changes_)
      return capture.frame;
    const uint64_t number = ++captures_started_;
    const std::string file = capture_folder_.LibraryName("screen.bmp");
    result = QUORVIN_COUNTED(ZRScreenShoot, 0, slot, file.c_str());
    bmp = capture_folder_.Take("screen.bmp", kBitmapBytes + 1).value_or(std::vector<uint8_t>());
    if (result == 0 && bmp.size() == kBitmapBytes) {
      capture.frame = std::make_shared<const Frame>(std::move(bmp));
      capture.frame_number = number;
      capture.frame_changes = changes_;
      figures_.CountCapture(slot);
      return capture.frame;
    }
  }
  throw InstrumentFailure("ZRScreenShoot",
                          result != 0 ? "ZRScreenShoot could not read the screen of " + SlotText(slot)
                                      : "ZRScreenShoot wrote no whole image of the screen");
}

int32_t Instrument::SendRaw(uint32_t slot, const Control& control, const std::vector<uint32_t>& values) {
  for (int i = 0; i < control.arity; ++i) rules::ControlArgumentValue(*control.entry, i, values.at(i));
  std::lock_guard lock(mutex_);
  ++changes_;
  const int32_t result = Counted(control.export_name, control.acknowledged,
                                 [&] { return control.call(session_, slot, values.data()); });
  if (result == control.acknowledged) {
    // Remembered by the export and its selectors (every argument but the value, the last).
    if (control.arity > 0) {
      const auto end = values.begin() + control.arity;
      remembered_[slot].controls[{control.export_name, std::vector<uint32_t>(values.begin(), end - 1)}] =
          std::vector<uint32_t>(values.begin(), end);
    }
    if (control.export_name == kOutputControl) figures_.SetOutput(slot, values[0] != 0);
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
  for (int i = 0; i < control.arity; ++i) args.push_back(static_cast<int32_t>(values[i]));
  return {{"name", control.export_name}, {"args", args}, {"call", call}, {"acknowledged", true}};
}

int32_t Instrument::PlanRaw(uint32_t slot, double hz, int16_t& points, int16_t& cycles, Json* answer) {
  rules::Frequency(hz);
  Plan plan{hz, PlannedDivider(hz), 0, 0, 0};
  std::lock_guard lock(mutex_);
  ++changes_;
  const int32_t result = QUORVIN_COUNTED(DDSSetFrequency, 0, slot, hz, &points, &cycles);
  if (result == 0) {
    plan.points = points;
    plan.cycles = cycles;
    plan.produced_hz = ProducedFrequency(plan.divider, plan.points, plan.cycles);
    remembered_[slot].frequency = {{"asked", JsonNumber(hz)}, {"frequency", JsonNumber(plan.produced_hz)},
                                   {"divider", plan.divider}, {"points", plan.points},
                                   {"cycles", plan.cycles},   {"warnings", PlanWarnings(plan)}};
    if (answer != nullptr) *answer = remembered_[slot].frequency;
    figures_.SetFrequency(slot, plan.produced_hz);
    Keep();
  }
  return result;
}

Json Instrument::Frequency(uint32_t slot, double hz) {
  int16_t points = 0, cycles = 0;
  Json answer;
  if (PlanRaw(slot, hz, points, cycles, &answer) != 0)
    throw InstrumentFailure("DDSSetFrequency", "DDSSetFrequency: the divider " +
                                                   std::to_string(PlannedDivider(hz)) +
                                                   " was not acknowledged by " + SlotText(slot));
  return answer;
}

void Instrument::Exclusive(bool change, const std::function<bool(const Session&)>& work) {
  std::lock_guard lock(mutex_);
  if (change) ++changes_;
  if (work(session_) && change) Keep();
}

void Instrument::Forget() {
  std::lock_guard lock(mutex_);
  ++changes_;
  remembered_.clear();
  captures_.clear();
}

// What the virtual instrument's state remembers of the controls of `slot` (set since power-on): those with
// one byte (sel 0), and those with a selector and a value (sel 1 and 2 are the channels, 0 the rest).
void Instrument::ReadVirtualSettings(uint32_t slot, Remembered& remembered) {
  using SettingFunction = int32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t*);
  const auto setting = reinterpret_cast<SettingFunction>(session_.DeviceLibraryFunction("VirtualSetting"));
  if (!session_.sim() || setting == nullptr) return;
  using quorvin::controls::Layout;
  for (const Control& control : Controls()) {
    const quorvin::controls::Control& entry = *control.entry;
    if (entry.code < 0) continue;
    const bool pair = entry.layout == Layout::kPair8x8 || entry.layout == Layout::kPair8x16;
    if (!(entry.layout == Layout::kOneByte && entry.arity == 1) && !(pair && entry.arity == 2)) continue;
    for (uint32_t sel = 0; sel <= (pair ? 2u : 0u); ++sel) {
      uint32_t value = 0;
      if (setting(slot, static_cast<uint32_t>(entry.code), sel, &value) != 1) continue;
      if (pair)
        remembered.controls[{control.export_name, {sel}}] = {sel, value};
      else
        remembered.controls[{control.export_name, {}}] = {value};
    }
  }
}

void Instrument::FigureOutput(uint32_t slot, const Remembered& remembered) {
  const auto found = remembered.controls.find({std::string(kOutputControl), {}});
  if (found != remembered.controls.end() && !found->second.empty())
    figures_.SetOutput(slot, found->second[0] != 0);
}

Json Instrument::Settings(uint32_t slot) {
  Json controls = Json::array(), frequency;
  {
    std::lock_guard lock(mutex_);
    Remembered& remembered = remembered_[slot];
    if (!remembered.read_state) {
      ReadVirtualSettings(slot, remembered);
      remembered.read_state = true;
      FigureOutput(slot, remembered);
    }
    for (const auto& [key, args] : remembered.controls)
      controls.push_back({{"name", key.first}, {"args", args}});
    frequency = remembered.frequency;
  }
  return {{"slot", slot}, {"controls", controls}, {"frequency", frequency}};
}

Json Instrument::Waveform(uint32_t slot, const std::vector<uint16_t>& samples) {
  rules::SampleCount(samples.size());
  int32_t result = 0;
  {
    std::lock_guard lock(mutex_);
    ++changes_;
    result = QUORVIN_COUNTED(DDSDownload, 0, slot, static_cast<int32_t>(samples.size()), samples.data());
    if (result == 0) Keep();
  }
  if (result != 0)
    throw InstrumentFailure("DDSDownload", "DDSDownload of " + std::to_string(samples.size()) +
                                               " samples failed at " + SlotText(slot));
  return {{"samples", samples.size()}};
}

}  // namespace tool::serve
