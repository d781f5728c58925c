#include "tools/quorvin/serve/api.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quorvin.h"  // QUORVIN_DOWNLOAD_MAX_SAMPLES
#include "tools/quorvin/serve/page.h"

namespace tool::serve {
namespace {

using nlohmann::json;  // requests; answers are Json, their fields in the order written

constexpr std::size_t kSmallBody = 4096;
constexpr std::size_t kWaveformBody = 1 << 20;  // 65535 samples of up to 5 digits, with room for blanks
// (the server refuses larger bodies before reading them)

// Event streams: a few at a time, each ending after a while (the browser's EventSource connects again by
// itself).
constexpr int kMaxStreams = 8;
constexpr auto kEventInterval = std::chrono::milliseconds(200);
constexpr auto kStreamLifetime = std::chrono::minutes(5);

// Controls that change the instrument for good ask for "confirm": true.
constexpr const char* kIrreversible[] = {"ZRShutDown", "DSOFactorySetup", "ZRWriteTDC", "ZRWriteWaveCalData"};

// A request the handler refuses: 4xx, and nothing has been sent to the instrument.
struct BadRequest {
  int status;
  std::string error;
};

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void SendJson(Response& response, const Json& value) {
  response.content_type = "application/json";
  response.body = Dump(value);
}

json ParseObject(const Request& request, std::size_t limit) {
  if (request.body.size() > limit)
    throw BadRequest{413, "the body is larger than " + std::to_string(limit) + " bytes"};
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded()) throw BadRequest{400, "the body is not valid JSON"};
  if (!body.is_object()) throw BadRequest{400, "the body must be a JSON object"};
  return body;
}

void OnlyFields(const json& body, std::initializer_list<const char*> fields) {
  for (const auto& item : body.items()) {
    bool known = false;
    for (const char* field : fields) known = known || item.key() == field;
    if (!known) throw BadRequest{400, "unknown field \"" + item.key() + "\""};
  }
}

// A 32-bit argument as the tool takes it: -2147483648 to 4294967295.
uint32_t Word(const json& value, std::size_t index) {
  const std::string what = "args[" + std::to_string(index) + "]";
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > 0xFFFFFFFFull) throw BadRequest{400, what + " does not fit 32 bits"};
    return static_cast<uint32_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number < INT32_MIN) throw BadRequest{400, what + " does not fit 32 bits"};
    return static_cast<uint32_t>(number);
  }
  throw BadRequest{400, what + " must be an integer"};
}

// The control export of that name in the tool's table (the header's name, "DSOSetTimeBase"), or nullptr.
const Control* FindControl(const std::string& name) {
  for (const Control& control : Controls())
    if (name == control.export_name) return &control;
  return nullptr;
}

void PostControl(Api& api, const Request& request, Response& response) {
  const json body = ParseObject(request, kSmallBody);
  OnlyFields(body, {"name", "args", "confirm"});
  if (!body.contains("name") || !body["name"].is_string())
    throw BadRequest{400, "\"name\" must name a control export, e.g. \"DSOSetTimeBase\""};
  const std::string name = body["name"].get<std::string>();
  const Control* control = FindControl(name);
  if (control == nullptr) throw BadRequest{404, "no control export named \"" + name + "\""};
  const json args = body.value("args", json::array());
  if (!args.is_array()) throw BadRequest{400, "\"args\" must be an array of integers"};
  if (args.size() != static_cast<std::size_t>(control->arity))
    throw BadRequest{400, name + " takes " + std::to_string(control->arity) + " argument(s), not " +
                              std::to_string(args.size())};
  if (body.contains("confirm") && !body["confirm"].is_boolean())
    throw BadRequest{400, "\"confirm\" must be true or false"};
  for (const char* irreversible : kIrreversible)
    if (name == irreversible && body.value("confirm", false) != true)
      throw BadRequest{400, name + " changes the instrument for good: send \"confirm\": true with it"};
  std::vector<uint32_t> values(4, 0);
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = Word(args[i], i);
  SendJson(response, api.instrument.Send(*control, values));
}

void Frequency(Api& api, const Request& request, Response& response) {
  const json body = ParseObject(request, kSmallBody);
  OnlyFields(body, {"hz"});
  if (!body.contains("hz") || !body["hz"].is_number()) throw BadRequest{400, "\"hz\" must be a number"};
  const double hz = body["hz"].get<double>();
  if (!(std::isfinite(hz) && hz > 0 && hz <= 2e8))
    throw BadRequest{400, "the frequency must be above 0 Hz and at most 200000000 Hz"};
  SendJson(response, api.instrument.Frequency(hz));
}

void Waveform(Api& api, const Request& request, Response& response) {
  const json body = ParseObject(request, kWaveformBody);
  OnlyFields(body, {"samples"});
  if (!body.contains("samples") || !body["samples"].is_array())
    throw BadRequest{400, "\"samples\" must be an array of integers from 0 to 65535"};
  const json& items = body["samples"];
  if (items.empty() || items.size() > QUORVIN_DOWNLOAD_MAX_SAMPLES)
    throw BadRequest{400, "the generator takes 1 to " + std::to_string(QUORVIN_DOWNLOAD_MAX_SAMPLES) +
                              " samples, not " + std::to_string(items.size())};
  std::vector<uint16_t> samples;
  samples.reserve(items.size());
  for (const json& item : items) {
    if (!item.is_number_unsigned() || item.get<uint64_t>() > 65535)
      throw BadRequest{400,
                       "sample " + std::to_string(samples.size()) + " is not an integer from 0 to 65535"};
    samples.push_back(static_cast<uint16_t>(item.get<uint64_t>()));
  }
  SendJson(response, api.instrument.Waveform(samples));
}

void MeterStream(Api& api, const Request&, Response& response) {
  const std::shared_ptr<std::atomic<int>> streams = api.streams;
  if (streams->fetch_add(1) >= kMaxStreams) {
    streams->fetch_sub(1);
    throw BadRequest{503, "too many meter streams are open; try again later"};
  }
  auto events = std::make_shared<EventStream>();
  // The count drops when the stream's last copy is gone.
  events->hold = std::shared_ptr<void>(nullptr, [streams](void*) { streams->fetch_sub(1); });
  events->interval = kEventInterval;
  events->end = std::chrono::steady_clock::now() + kStreamLifetime;
  Instrument& instrument = api.instrument;
  events->next = [&instrument]() -> std::string {
    try {
      return "data: " + Dump(instrument.Meter()) + "\n\n";
    } catch (const InstrumentFailure& failure) {
      return "event: failure\ndata: " + Dump({{"error", failure.what()}, {"export", failure.export_name()}}) +
             "\n\n";
    } catch (const std::exception& error) {
      return "event: failure\ndata: " + Dump({{"error", error.what()}}) + "\n\n";
    }
  };
  response.content_type = "text/event-stream";
  response.events = std::move(events);
}

void PageFileAnswer(const Request& request, Response& response) {
  const PageFile* file = FindPageFile(request.path);
  if (file == nullptr) throw BadRequest{404, "no such page"};
  response.content_type = file->content_type;
  response.body.assign(reinterpret_cast<const char*>(file->data), file->size);
}

void Page(Api&, const Request& request, Response& response) {
  PageFileAnswer(request, response);
}
void Instruments(Api& api, const Request&, Response& response) {
  SendJson(response, api.instrument.Instruments());
}
void Info(Api& api, const Request&, Response& response) {
  SendJson(response, api.instrument.Info());
}
void Meter(Api& api, const Request&, Response& response) {
  SendJson(response, api.instrument.Meter());
}
void ScreenPng(Api& api, const Request&, Response& response) {
  const std::shared_ptr<const Frame> frame = api.instrument.Screen();
  response.content_type = "image/png";
  response.body.assign(frame->png().begin(), frame->png().end());
}
void ScreenBmp(Api& api, const Request&, Response& response) {
  const std::shared_ptr<const Frame> frame = api.instrument.Screen();
  response.content_type = "image/bmp";
  response.body.assign(frame->bmp().begin(), frame->bmp().end());
}

// Bodies beyond a request line and its headers: none for a GET, a few kilobytes of JSON for most POSTs.
constexpr std::size_t kNoBody = 0;

constexpr Route kRoutes[] = {
    {"GET", "/", Access::kPage, kNoBody, &Page},
    {"GET", "/panel.css", Access::kPage, kNoBody, &Page},
    {"GET", "/panel.js", Access::kPage, kNoBody, &Page},
    {"GET", "/api/instruments", Access::kRead, kNoBody, &Instruments},
    {"GET", "/api/info", Access::kRead, kNoBody, &Info},
    {"GET", "/api/meter", Access::kRead, kNoBody, &Meter},
    {"GET", "/api/meter/stream", Access::kRead, kNoBody, &MeterStream},
    {"GET", "/api/screen.png", Access::kRead, kNoBody, &ScreenPng},
    {"GET", "/api/screen.bmp", Access::kRead, kNoBody, &ScreenBmp},
    {"POST", "/api/control", Access::kChange, kSmallBody, &PostControl},
    {"POST", "/api/generator/frequency", Access::kChange, kSmallBody, &Frequency},
    {"POST", "/api/generator/waveform", Access::kChange, kWaveformBody, &Waveform},
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  const std::string wanted = Lower(name);
  for (const auto& [key, value] : headers)
    if (Lower(key) == wanted) return value;
  return "";
}

std::string Request::Query(const std::string& name) const {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    const std::size_t equals = item.find('=');
    if (item.substr(0, equals) == name) return equals == std::string::npos ? "" : item.substr(equals + 1);
    at = end + 1;
  }
  return "";
}

const Route* FindRoute(const std::string& path) {
  for (const Route& route : kRoutes)
    if (path == route.path) return &route;
  return nullptr;
}

void SetError(Response& response, int status, const std::string& error) {
  response.status = status;
  response.events.reset();
  SendJson(response, {{"error", error}});
}

void Answer(const Route& route, Api& api, const Request& request, Response& response) {
  try {
    route.handler(api, request, response);
  } catch (const BadRequest& bad) {
    SetError(response, bad.status, bad.error);
  } catch (const InstrumentFailure& failure) {
    response.status = 502;
    response.events.reset();
    SendJson(response, {{"error", failure.what()}, {"export", failure.export_name()}});
  } catch (const nlohmann::json::exception& error) {
    // A value of the wrong type that a check above let through: the request's fault, said as it is.
    SetError(response, 400, std::string("the body has a value of the wrong type: ") + error.what());
  } catch (const std::exception& error) {
    SetError(response, 500, error.what());
  }
}

}  // namespace tool::serve
