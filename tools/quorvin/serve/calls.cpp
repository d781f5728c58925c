#include "tools/quorvin/serve/calls.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "quorvin.h"
#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/rules.h"

namespace tool::serve {
namespace {

// A raw call of `function` on the session under Exclusive, counted in /metrics as the server's own calls are.
#define QUORVIN_RAW_CALL(function, ...) \
  api.instrument.CountedCall(#function, [&] { return QUORVIN_EXPORT(session, function)(__VA_ARGS__); })

using nlohmann::json;

// The route table has its own limit of the same value for /api/virtual; if one is changed alone,
// the smaller decides.
constexpr std::size_t kSmallBody = 4096;

std::string Hex(const void* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half of a byte comes first, so 0x1F gives "1f". Bytes keep their memory order: a
    // 32-bit 1 on a little-endian machine reads "01000000".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

// The answer of a call: its name and the library's own result.
Json Result(const std::string& name, int32_t result) {
  return {{"name", name}, {"result", result}};
}

Json ControlCall(Api& api, uint32_t slot, const Control& control, const json& body) {
  OnlyFields(body, {"name", "args", "confirm"});
  // A raw call still passes ControlValues, so the argument count, the ranges and "confirm" are
  // enforced here as well.
  return Result(control.export_name, api.instrument.SendRaw(slot, control, ControlValues(control, body)));
}

// The reads that fill caller memory: each output's bytes, every byte first set to `fill`.
template <typename Record>
Record Filled(uint8_t fill) {
  Record record;
  // Setting the whole record, padding included, lets a client see which bytes the call left alone
  // by comparing answers for two fill values. The record must be a plain type that may be
  // overwritten bytewise.
  std::memset(&record, fill, sizeof record);
  return record;
}

Json Read(Api& api, uint32_t slot, const std::string& name, const json& body) {
  OnlyFields(body, {"name", "fill"});
  uint8_t fill = 0;
  if (body.contains("fill")) {
    if (!body["fill"].is_number_unsigned() || body["fill"].get<uint64_t>() > 255)
      throw BadRequest{400, "\"fill\" must be a byte from 0 to 255"};
    fill = static_cast<uint8_t>(body["fill"].get<uint64_t>());
  }
  int32_t result = 0;
  Json out = Json::array();
  // The parameter has to be called session and api has to be in scope, because QUORVIN_RAW_CALL
  // uses both names.
  api.instrument.Exclusive(false, [&](const Session& session) {
    if (name == "DMMGetInfo") {
      auto record = Filled<DmmInfo>(fill);
      result = QUORVIN_RAW_CALL(DMMGetInfo, slot, &record);
      out.push_back(Hex(&record, sizeof record));
    } else if (name == "ZRGetDeviceInfo") {
      auto record = Filled<DeviceInfo>(fill);
      result = QUORVIN_RAW_CALL(ZRGetDeviceInfo, slot, &record);
      out.push_back(Hex(&record, sizeof record));
    } else if (name == "DSOGetStatus") {
      // The call receives a pointer and no length, so the buffer must be at least as large as what
      // the library writes.
      std::vector<uint8_t> buffer(QUORVIN_STATUS_SIZE, fill);
      result = QUORVIN_RAW_CALL(DSOGetStatus, slot, buffer.data());
      out.push_back(Hex(buffer.data(), buffer.size()));
    } else if (name == "DSOUploadSetting") {
      std::vector<uint8_t> buffer(QUORVIN_SETTINGS_SIZE, fill);
      result = QUORVIN_RAW_CALL(DSOUploadSetting, slot, buffer.data());
      out.push_back(Hex(buffer.data(), buffer.size()));
    } else if (name == "ZRReadWaveCalData") {
      auto record = Filled<WaveCalData>(fill);
      result = QUORVIN_RAW_CALL(ZRReadWaveCalData, slot, &record);
      out.push_back(Hex(&record, sizeof record));
    } else if (name == "ZRReadTDC") {
      // The two outputs are returned as separate entries, low before high, and clients tell them
      // apart by this order.
      auto low = Filled<uint32_t>(fill), high = Filled<uint32_t>(fill);
      result = QUORVIN_RAW_CALL(ZRReadTDC, slot, &low, &high);
      out.push_back(Hex(&low, sizeof low));
      out.push_back(Hex(&high, sizeof high));
    } else {  // ZRGetETSUpdate
      // This branch takes every name not tested above. A name added to the list in PostCall also
      // needs a branch here, or it would run ZRGetETSUpdate.
      uint8_t value = fill;
      result = QUORVIN_RAW_CALL(ZRGetETSUpdate, slot, &value);
      out.push_back(Hex(&value, sizeof value));
    }
    return false;
  });
  Json answer = Result(name, result);
  answer["out"] = out;
  return answer;
}

Json PlanCall(Api& api, uint32_t slot, const json& body) {
  OnlyFields(body, {"name", "hz"});
  const double hz = HertzOf(body);
  // Both start at -32768, so an output that the call does not write shows up as that number in the
  // answer.
  int16_t points = std::numeric_limits<int16_t>::min(), cycles = points;
  Json answer = Result("DDSSetFrequency", api.instrument.PlanRaw(slot, hz, points, cycles));
  answer["points"] = points;
  answer["cycles"] = cycles;
  return answer;
}

Json DownloadCall(Api& api, uint32_t slot, const json& body) {
  OnlyFields(body, {"name", "samples"});
  // A user's table for the generator's one state, as the panel's and SCPI's.
  return Result("DDSDownload", api.instrument.DownloadRaw(slot, SamplesOf(body)));
}

Json ScreenCall(Api& api, uint32_t slot, const json& body) {
  OnlyFields(body, {"name"});
  const CaptureFolder& folder = api.instrument.capture_folder();
  int32_t result = 0;
  Json data = nullptr;
  api.instrument.Exclusive(false, [&](const Session& session) {
    const std::string file = folder.LibraryName("call.bmp");
    result = QUORVIN_RAW_CALL(ZRScreenShoot, slot, file.c_str());
    // At most one byte more than a whole screen: enough to see that a file is too long.
    const auto bytes = folder.Take("call.bmp", QUORVIN_SCREENSHOT_FILE_SIZE + 1);
    if (bytes) data = Hex(bytes->data(), bytes->size());
    return false;
  });
  Json answer = Result("ZRScreenShoot", result);
  answer["data"] = data;
  return answer;
}

Json PlainCall(Api& api, uint32_t slot, const std::string& name, const json& body) {
  OnlyFields(body, {"name"});
  int32_t result = 0;
  api.instrument.Exclusive(false, [&](const Session& session) {
    // Any name but the first runs ZRGetFunction; PostCall lets only these two through.
    result = name == "ZRUSBCheckConnect" ? QUORVIN_RAW_CALL(ZRUSBCheckConnect, slot)
                                         : QUORVIN_RAW_CALL(ZRGetFunction, slot);
    return false;
  });
  return Result(name, result);
}

bool OneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* item : names)
    if (name == item) return true;
  return false;
}

// An argument of a virtual hook: a whole number of at most `most`, by the rules' words ("seed must be a whole
// number from 0 to 18446744073709551615, not -1").
uint64_t HookArgument(const json& args, std::size_t index, uint64_t most, const std::string& what) {
  if (index >= args.size())
    throw BadRequest{
        400, rules::WholeNumberText(what, 0, most, "nothing") + " (argument " + std::to_string(index) + ")"};
  const json& value = args[index];
  if (value.is_number_unsigned() && value.get<uint64_t>() <= most) return value.get<uint64_t>();
  const std::string shown = value.is_string() ? "'" + value.get<std::string>() + "'" : Dump(value);
  throw BadRequest{400, rules::WholeNumberText(what, 0, most, shown)};
}

}  // namespace

void VersionAnswer(Api& api, const Request&, Response& response) {
  SendJson(response, {{"quorvin", ToolVersion()},
                      {"calls", kCallInterface},
                      {"virtual", api.instrument.virtual_instrument()},
                      {"virtual_hooks", api.instrument.virtual_hooks()}});
}

void PostCall(Api& api, const Request& request, Response& response) {
  // With false, a slot where no instrument is listed is accepted and the library's own result for
  // it is returned; the number must still be within the device list.
  const uint32_t slot = SlotOf(api, request, false);
  // The largest call is a download of 65535 samples (the route admits its body).
  const json body = ParseObject(request, std::size_t{1} << 20);
  if (!body.contains("name") || !body["name"].is_string())
    throw BadRequest{400, "\"name\" must name an export, e.g. \"DMMGetInfo\""};
  const std::string name = body["name"].get<std::string>();
  // The name is known only after parsing, so the body is first read under the large limit and the
  // small one is applied afterwards to everything but a download.
  if (name != "DDSDownload" && request.body.size() > kSmallBody)
    throw BadRequest{413, "the body is larger than " + std::to_string(kSmallBody) + " bytes"};
  Json answer;
  if (const Control* control = FindControl(name); control != nullptr)
    answer = ControlCall(api, slot, *control, body);
  else if (OneOf(name, {"DMMGetInfo", "ZRGetDeviceInfo", "DSOGetStatus", "DSOUploadSetting",
                        "ZRReadWaveCalData", "ZRReadTDC", "ZRGetETSUpdate"}))
    answer = Read(api, slot, name, body);
  else if (name == "DDSSetFrequency")
    answer = PlanCall(api, slot, body);
  else if (name == "DDSDownload")
    answer = DownloadCall(api, slot, body);
  else if (name == "ZRScreenShoot")
    answer = ScreenCall(api, slot, body);
  else if (name == "ZRUSBCheckConnect" || name == "ZRGetFunction")
    answer = PlainCall(api, slot, name, body);
  else
    throw BadRequest{404, "no export named \"" + name + "\" can be called here"};
  SendJson(response, answer);
}

void PostVirtual(Api& api, const Request& request, Response& response) {
  const json body = ParseObject(request, kSmallBody);
  OnlyFields(body, {"call", "args"});
  if (!body.contains("call") || !body["call"].is_string())
    throw BadRequest{400, "\"call\" must name a hook of the virtual instrument, e.g. \"VirtualReset\""};
  const std::string call = body["call"].get<std::string>();
  const json args = body.value("args", json::array());
  if (!args.is_array()) throw BadRequest{400, "\"args\" must be an array of whole numbers"};
  constexpr uint64_t kWord = 0xFFFFFFFFu, kWide = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kSlot = QUORVIN_DEVICE_LIST_SIZE - 1;
  Json value = nullptr;
  bool known = true, offered = true;
  api.instrument.Exclusive(false, [&](const Session& session) {
    if (!session.sim() || !session.options().sim_state.empty()) {
      offered = false;
      return false;
    }
    void* const function = session.DeviceLibraryFunction(call.c_str());
    known = function != nullptr &&
            OneOf(call, {"VirtualReset", "VirtualSetSlots", "VirtualAdvanceClock", "VirtualClock",
                         "VirtualSetting", "VirtualWaveform", "VirtualFaultCount", "VirtualFaultText"});
    if (!known) return false;
    if (call == "VirtualReset") {
      reinterpret_cast<void (*)(uint64_t)>(function)(HookArgument(args, 0, kWide, "seed"));
    } else if (call == "VirtualSetSlots") {
      reinterpret_cast<void (*)(uint32_t)>(function)(
          static_cast<uint32_t>(HookArgument(args, 0, 0xFFFF, "slots")));
    } else if (call == "VirtualAdvanceClock") {
      const auto slot = static_cast<uint32_t>(HookArgument(args, 0, kSlot, "slot"));
      reinterpret_cast<void (*)(uint32_t, uint64_t)>(function)(slot,
                                                               HookArgument(args, 1, kWide, "microseconds"));
    } else if (call == "VirtualClock") {
      value = reinterpret_cast<uint64_t (*)(uint32_t)>(function)(
          static_cast<uint32_t>(HookArgument(args, 0, kSlot, "slot")));
    } else if (call == "VirtualSetting") {
      uint32_t setting = 0;
      const int32_t found = reinterpret_cast<int32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t*)>(function)(
          static_cast<uint32_t>(HookArgument(args, 0, kSlot, "slot")),
          static_cast<uint32_t>(HookArgument(args, 1, kWord, "code")),
          static_cast<uint32_t>(HookArgument(args, 2, kWord, "sel")), &setting);
      value = {{"result", found}, {"value", setting}};
    } else if (call == "VirtualWaveform") {
      std::vector<uint16_t> samples(QUORVIN_DOWNLOAD_MAX_SAMPLES);
      const uint32_t count = reinterpret_cast<uint32_t (*)(uint32_t, uint16_t*, uint32_t)>(function)(
          static_cast<uint32_t>(HookArgument(args, 0, kSlot, "slot")), samples.data(),
          static_cast<uint32_t>(samples.size()));
      samples.resize(std::min<std::size_t>(count, samples.size()));
      value = samples;
    } else if (call == "VirtualFaultCount") {
      value = reinterpret_cast<uint32_t (*)()>(function)();
    } else {  // VirtualFaultText
      std::vector<char> text(1024, '\0');
      reinterpret_cast<uint32_t (*)(uint32_t, char*, uint32_t)>(function)(
          static_cast<uint32_t>(HookArgument(args, 0, kWord, "index")), text.data(),
          static_cast<uint32_t>(text.size()));
      text.back() = '\0';
      value = std::string(text.data());
    }
    return false;
  });
  if (!offered)
    throw BadRequest{403,
                     "the virtual instrument's hooks are offered only by a server started with --sim "
                     "(and without --sim-state)"};
  if (!known) throw BadRequest{404, "the virtual instrument has no hook named \"" + call + "\" here"};
  if (call == "VirtualReset") api.instrument.Forget();
  SendJson(response, {{"call", call}, {"value", value}});
}

}  // namespace tool::serve
