#include "tools/quorvin/serve/instrument.h"

#include <stdlib.h>  // mkdtemp

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tools/quorvin/operations.h"
#include "tools/quorvin/png.h"
#include "tools/quorvin/reading.h"
#include "tools/quorvin/text.h"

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

}  // namespace

const std::vector<uint8_t>& Frame::png() const {
  std::call_once(png_once_, [this] { png_ = BitmapToPng(bmp_.data(), bmp_.size()); });
  return png_;
}

Instrument::Instrument(const Session& session) : session_(session), clock_(std::chrono::steady_clock::now()) {
  // The library saves the screen only to a file: a folder of the server's own, which nobody else may enter.
#if defined(_WIN32)
  // In the user's own temporary folder, under a name nobody can guess; made anew or not at all.
  std::random_device source;
  for (int attempt = 0; attempt < 16 && capture_folder_.empty(); ++attempt) {
    const fs::path folder =
        fs::temp_directory_path() / ("quorvin-serve-" + std::to_string(source()) + std::to_string(source()));
    std::error_code error;
    if (fs::create_directory(folder, error)) capture_folder_ = folder.string();
  }
  if (capture_folder_.empty()) throw Failure("cannot make a folder for the screen captures");
#else
  std::string pattern = (fs::temp_directory_path() / "quorvin-serve-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw Failure("cannot make a folder for the screen captures");
  capture_folder_ = pattern;
#endif
}

// After every acknowledged change, under the instrument's lock, so that the saves follow the changes in
// order.
void Instrument::Keep() {
  if (!session_.KeepState())
    throw std::runtime_error(
        "the change was acknowledged, but the virtual instrument's state could not be "
        "saved to " +
        session_.options().sim_state + ": " + SystemError());
}

Instrument::~Instrument() {
  std::error_code error;
  fs::remove_all(capture_folder_, error);
}

void Instrument::FollowWallClock() {
  // On the virtual instrument the meter's inputs drift with its clock: let that clock keep up with the wall.
  if (!session_.sim()) return;
  const auto now = std::chrono::steady_clock::now();
  // Only the virtual clock: a real sleep here (Wait with --sim-realtime) would hold the instrument.
  session_.AdvanceVirtualClock(std::chrono::duration<double>(now - clock_).count());
  clock_ = now;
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
    QUORVIN_EXPORT(session_, ZRGetUSBDeviceList)(list);
    for (uint32_t slot = 0; slot < QUORVIN_DEVICE_LIST_SIZE; ++slot) {
      if (list[slot] == 0) continue;
      Found item{slot, QUORVIN_EXPORT(session_, ZRUSBCheckConnect)(slot) == 0, false, {}};
      if (item.opens) item.informed = QUORVIN_EXPORT(session_, ZRGetDeviceInfo)(slot, &item.info) == 0;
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

Json Instrument::Info() {
  DeviceInfo info{};
  int32_t result = 0;
  {
    std::lock_guard lock(mutex_);
    result = QUORVIN_EXPORT(session_, ZRGetDeviceInfo)(session_.handle(), &info);
  }
  if (result != 0)
    throw InstrumentFailure("ZRGetDeviceInfo",
                            "ZRGetDeviceInfo could not read the device information of " + Slot(session_));
  return {{"slot", session_.slot()},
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

Json Instrument::Meter() {
  DmmInfo record{};
  record.pointCode = -1;  // left so when the frame names no decimal point
  record.rangeIndex = 0xFF;
  int32_t result = 0;
  {
    std::lock_guard lock(mutex_);
    FollowWallClock();
    result = QUORVIN_EXPORT(session_, DMMGetInfo)(session_.handle(), &record);
  }
  if (result != 0)
    throw InstrumentFailure("DMMGetInfo", "DMMGetInfo got no reading from " + Slot(session_) +
                                              " (no frame, or the meter flags no function: is it on?)");
  const Reading reading = DescribeReading(record);
  const bool ranged = record.manualRange != 0 && record.rangeIndex != 0xFF;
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
          {"relative", record.relative != 0},
          {"time", std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()}};
}

std::shared_ptr<const Frame> Instrument::Screen() {
  const std::string file = capture_folder_ + "/screen.bmp";
  const uint64_t arrival = captures_started_.load();
  std::vector<uint8_t> bmp;
  int32_t result = 0;
  {
    std::lock_guard lock(mutex_);
    if (frame_ && frame_number_ > arrival && frame_changes_ == changes_) return frame_;
    const uint64_t number = ++captures_started_;
    std::error_code error;
    fs::remove(file, error);
    result = QUORVIN_EXPORT(session_, ZRScreenShoot)(session_.handle(), file.c_str());
    if (result == 0) {
      std::ifstream in(file, std::ios::binary);
      bmp.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove(file, error);
    if (result == 0 && bmp.size() == kBitmapBytes) {
      frame_ = std::make_shared<const Frame>(std::move(bmp));
      frame_number_ = number;
      frame_changes_ = changes_;
      return frame_;
    }
  }
  throw InstrumentFailure("ZRScreenShoot",
                          result != 0 ? "ZRScreenShoot could not read the screen of " + Slot(session_)
                                      : "ZRScreenShoot wrote no whole image of the screen");
}

Json Instrument::Send(const Control& control, const std::vector<uint32_t>& values) {
  int32_t result = 0;
  {
    std::lock_guard lock(mutex_);
    ++changes_;
    result = control.call(session_, session_.handle(), values.data());
    if (result == control.acknowledged) Keep();
  }
  const std::string call = Call(control, values);
  if (result != control.acknowledged)
    throw InstrumentFailure(control.export_name, call + " was not acknowledged by " + Slot(session_));
  Json args = Json::array();
  for (int i = 0; i < control.arity; ++i) args.push_back(static_cast<int32_t>(values[i]));
  return {{"name", control.export_name}, {"args", args}, {"call", call}, {"acknowledged", true}};
}

Json Instrument::Frequency(double hz) {
  int16_t points = 0, cycles = 0;
  int32_t result = 0;
  {
    std::lock_guard lock(mutex_);
    ++changes_;
    result = QUORVIN_EXPORT(session_, DDSSetFrequency)(session_.handle(), hz, &points, &cycles);
    if (result == 0) Keep();
  }
  const uint32_t divider = PlannedDivider(hz);
  if (result != 0)
    throw InstrumentFailure("DDSSetFrequency", "DDSSetFrequency: the divider " + std::to_string(divider) +
                                                   " was not acknowledged by " + Slot(session_));
  return {{"asked", JsonNumber(hz)},
          {"frequency", JsonNumber(ProducedFrequency(divider, points, cycles))},
          {"divider", divider},
          {"points", points},
          {"cycles", cycles}};
}

Json Instrument::Waveform(const std::vector<uint16_t>& samples) {
  int32_t result = 0;
  {
    std::lock_guard lock(mutex_);
    ++changes_;
    result = QUORVIN_EXPORT(session_, DDSDownload)(session_.handle(), static_cast<int32_t>(samples.size()),
                                                   samples.data());
    if (result == 0) Keep();
  }
  if (result != 0)
    throw InstrumentFailure("DDSDownload", "DDSDownload of " + std::to_string(samples.size()) +
                                               " samples failed at " + Slot(session_));
  return {{"samples", samples.size()}};
}

}  // namespace tool::serve
