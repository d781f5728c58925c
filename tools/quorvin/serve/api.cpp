#include "tools/quorvin/serve/api.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quorvin.h"  // QUORVIN_DOWNLOAD_MAX_SAMPLES
#include "quorvin_limits.h"
#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/serve/calls.h"
#include "tools/quorvin/serve/json_shape.h"
#include "tools/quorvin/serve/keys.h"
#include "tools/quorvin/serve/openapi.h"
#include "tools/quorvin/serve/page.h"

namespace tool::serve {
namespace {

using nlohmann::json;  // requests; answers are Json, their fields in the order written

constexpr std::size_t kSmallBody = 4096;
// Five digits and a comma for each of 65535 samples come to 393210 bytes, well under the 1048576
// allowed here.
constexpr std::size_t kWaveformBody = 1 << 20;  // 65535 samples of up to 5 digits, with room for blanks
// (the server refuses larger bodies before reading them)

// Event streams: a few at a time (kMostMeterStreams, kept by the transport), each ending after a while (the
// page connects again by itself). A stream looks for a new reading of the poller every kEventInterval, and
// sends a comment line when it has had none for kHeartbeat, so that a client gone away is found.
constexpr auto kEventInterval = std::chrono::milliseconds(100);
constexpr auto kStreamLifetime = std::chrono::minutes(5);
constexpr auto kHeartbeat = std::chrono::seconds(15);

}  // namespace

std::string Dump(const Json& value) {
  // An indent of -1 keeps the text on one line, which a "data:" line of the event stream relies
  // on. The replace handler substitutes invalid UTF-8 instead of throwing; a throw here could
  // escape from Answer, whose catch blocks call this too.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void SendJson(Response& response, const Json& value) {
  response.content_type = "application/json";
  response.body = Dump(value);
}

json ParseObject(const Request& request, std::size_t limit) {
  if (request.body.size() > limit)
    throw BadRequest{413, "the body is larger than " + std::to_string(limit) + " bytes"};
  if (const std::string refusal = JsonShapeRefusal(request.body); !refusal.empty())
    throw BadRequest{400, refusal};
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded()) throw BadRequest{400, "the body is not valid JSON"};
  if (!body.is_object()) throw BadRequest{400, "the body must be a JSON object"};
  return body;
}

// Refusing unknown names turns a misspelt "confrim" into a 400 instead of a field that is silently
// ignored.
void OnlyFields(const json& body, std::initializer_list<const char*> fields) {
  for (const auto& item : body.items()) {
    bool known = false;
    for (const char* field : fields) known = known || item.key() == field;
    if (!known) throw BadRequest{400, "unknown field \"" + item.key() + "\""};
  }
}

double HertzOf(const json& body) {
  if (!body.contains("hz") || !body["hz"].is_number()) throw BadRequest{400, rules::FrequencyRule()};
  const double hz = body["hz"].get<double>();
  // The rules signal a refusal with their own exception type. It is converted here so that Answer
  // reports a 400 with the rule's text, as a fault of the request.
  try {
    rules::Frequency(hz);
  } catch (const rules::Refused& refused) {
    throw BadRequest{400, refused.what()};
  }
  return hz;
}

namespace {

// How a JSON value a rule refuses is named: a string in quotes, anything else as JSON writes it.
std::string ShownJson(const json& value) {
  return value.is_string() ? "'" + value.get<std::string>() + "'" : Dump(value);
}

// A whole number of JSON: an integer, or a number whose value is whole (5.0); rules::Refused otherwise.
uint64_t WholeOf(const json& value, const std::string& what, uint64_t least, uint64_t most) {
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number < least || number > most)
      throw rules::Refused(rules::WholeNumberText(what, least, most, std::to_string(number)));
    return number;
  }
  if (value.is_number_integer())  // negative
    throw rules::Refused(rules::WholeNumberText(what, least, most, std::to_string(value.get<int64_t>())));
  if (value.is_number_float())
    return rules::WholeNumberValue(value.get<double>(), what, least, most, Dump(value));
  throw rules::Refused(rules::WholeNumberText(what, least, most, ShownJson(value)));
}

// Whether the query names `name` at all (?slot= names it, empty).
bool QueryNames(const Request& request, const std::string& name) {
  const std::string& query = request.query;
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    if (item.substr(0, item.find('=')) == name) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::vector<uint16_t> SamplesOf(const json& body) {
  if (!body.contains("samples") || !body["samples"].is_array())
    throw BadRequest{400, "\"samples\" must be an array of integers from 0 to 65535"};
  const json& items = body["samples"];
  std::vector<uint16_t> samples;
  try {
    rules::SampleCount(items.size());
    samples.reserve(items.size());
    for (const json& item : items)
      samples.push_back(
          static_cast<uint16_t>(WholeOf(item, "sample " + std::to_string(samples.size()), 0, 65535)));
  } catch (const rules::Refused& refused) {
    throw BadRequest{400, refused.what()};
  }
  return samples;
}

// Argument `index` of `control` by the instrument layer's rules: a whole number that fits the argument's
// field.
uint32_t Argument(const Control& control, const json& value, int index) {
  const quorvin::controls::Argument& argument = control.entry->arguments[static_cast<std::size_t>(index)];
  try {
    return static_cast<uint32_t>(
        WholeOf(value, rules::ArgumentWhat(*control.entry, index), 0, argument.most));
  } catch (const rules::Refused& refused) {
    throw BadRequest{400, refused.what()};
  }
}

// The slot of the query: the server's own without one; a slot the rules take, and (when `listed`) one the
// server reaches. An empty ?slot= is no slot, and refused.
uint32_t SlotOf(Api& api, const Request& request, bool listed) {
  if (!QueryNames(request, "slot")) return api.instrument.default_slot();
  const std::string text = request.Query("slot");
  uint32_t slot = 0;
  try {
    slot = rules::Slot(text.substr(0, 24));
  } catch (const rules::Refused& refused) {
    throw BadRequest{400, refused.what()};
  }
  if (listed && !api.instrument.Reachable(slot))
    throw BadRequest{400, "no instrument the server can reach at slot " + std::to_string(slot) +
                              " (GET /api/instruments lists them)"};
  return slot;
}

std::vector<uint32_t> ControlValues(const Control& control, const json& body) {
  const std::string name = control.export_name;
  const json args = body.value("args", json::array());
  if (!args.is_array()) throw BadRequest{400, "\"args\" must be an array of integers"};
  if (args.size() != static_cast<std::size_t>(control.arity))
    throw BadRequest{400, name + " takes " + std::to_string(control.arity) + " argument(s), not " +
                              std::to_string(args.size())};
  if (body.contains("confirm") && !body["confirm"].is_boolean())
    throw BadRequest{400, "\"confirm\" must be true or false"};
  std::vector<uint32_t> values(4, 0);
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = Argument(control, args[i], static_cast<int>(i));
  if (control.entry->confirm && body.value("confirm", false) != true)
    throw BadRequest{
        400, rules::Unconfirmed(Call(control, values), *control.entry, "send \"confirm\": true with it")};
  return values;
}

namespace {

void PostControl(Api& api, const Request& request, Response& response) {
  const uint32_t slot = SlotOf(api, request);
  const json body = ParseObject(request, kSmallBody);
  OnlyFields(body, {"name", "args", "confirm"});
  if (!body.contains("name") || !body["name"].is_string())
    throw BadRequest{400, "\"name\" must name a control export, e.g. \"DSOSetTimeBase\""};
  const std::string name = body["name"].get<std::string>();
  const Control* control = FindControl(name);
  if (control == nullptr) throw BadRequest{404, "no control export named \"" + name + "\""};
  // ControlValues is evaluated before Send is entered, so a refused argument or a missing
  // confirmation throws while nothing has been sent.
  SendJson(response, api.instrument.Send(slot, *control, ControlValues(*control, body)));
}

void Frequency(Api& api, const Request& request, Response& response) {
  const uint32_t slot = SlotOf(api, request);
  const json body = ParseObject(request, kSmallBody);
  OnlyFields(body, {"hz"});
  SendJson(response, api.instrument.Frequency(slot, HertzOf(body)));
}

void Waveform(Api& api, const Request& request, Response& response) {
  const uint32_t slot = SlotOf(api, request);
  const json body = ParseObject(request, kWaveformBody);
  OnlyFields(body, {"samples"});
  SendJson(response, api.instrument.Waveform(slot, SamplesOf(body)));
}

}  // namespace

Json ControlsJson(const DeviceMeanings& meanings) {
  Json list = Json::array();
  for (const Control& control : Controls()) {
    const quorvin::controls::Control& entry = *control.entry;
    Json arguments = Json::array();
    for (int i = 0; i < entry.arity; ++i) {
      const quorvin::controls::Argument& argument = entry.arguments[static_cast<std::size_t>(i)];
      arguments.push_back({{"name", std::string(argument.name)},
                           {"bits", argument.bits},
                           {"min", 0},
                           {"max", argument.most}});
    }
    Json item = {{"name", std::string(entry.name)},
                 {"family", std::string(entry.tool_family)},
                 {"tool", std::string(entry.tool_name)},
                 {"help", std::string(entry.help)},
                 {"confirm", entry.confirm},
                 {"arguments", arguments}};
    // The value/label pairs the device library publishes for it: only for the virtual instrument.
    const auto values = meanings.values.find(std::string(entry.name));
    if (values == meanings.values.end()) {
      item["values"] = nullptr;
    } else {
      Json pairs = Json::array();
      for (const auto& [value, label] : values->second) pairs.push_back({{"value", value}, {"label", label}});
      item["values"] = pairs;
    }
    list.push_back(item);
  }
  // The limits table (quorvin_limits.h), from which the page takes its limits.
  Json limits = Json::object();
  for (const quorvin::limits::Limit& limit : quorvin::limits::kLimits)
    limits[std::string(limit.name)] = limit.value;
  return {{"meanings", !meanings.empty()}, {"controls", list}, {"limits", limits}};
}

namespace {

void MeterStream(Api& api, const Request& request, Response& response) {
  const uint32_t slot = SlotOf(api, request);
  auto events = std::make_shared<EventStream>();
  events->interval = kEventInterval;
  events->end = std::chrono::steady_clock::now() + kStreamLifetime;
  Instrument& instrument = api.instrument;
  MeterPoller* poller = api.poller;
  if (poller != nullptr) poller->WantSlot(slot);
  // The poller's readings as they come: every stream of a slot sends the same ones.
  events->next = [&instrument, poller, slot, sent = uint64_t{0},
                  last_event = std::chrono::steady_clock::now()]() mutable -> std::string {
    if (poller == nullptr) {
      try {
        return "data: " + Dump(instrument.Meter(slot)) + "\n\n";
      } catch (const std::exception& error) {
        return "event: failure\ndata: " + Dump({{"error", error.what()}}) + "\n\n";
      }
    }
    poller->WantSlot(slot);
    const std::shared_ptr<const MeterPoller::Reading> reading = poller->Latest(slot, sent);
    const auto now = std::chrono::steady_clock::now();
    if (!reading) {
      if (now - last_event < kHeartbeat) return "";
      last_event = now;
      return ":\n\n";
    }
    sent = reading->sequence;
    last_event = now;
    return (reading->ok ? "data: " : "event: failure\ndata: ") + Dump(reading->json) + "\n\n";
  };
  response.content_type = "text/event-stream";
  response.events = std::move(events);
}

void PageFileAnswer(const Request& request, Response& response) {
  const PageFile* file = FindPageFile(request.path);
  // The request path is also the key of the file, so a new kRoutes entry for Page needs a page
  // file under the same path or it ends here.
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
void Info(Api& api, const Request& request, Response& response) {
  SendJson(response, api.instrument.Info(SlotOf(api, request)));
}
void Settings(Api& api, const Request& request, Response& response) {
  SendJson(response, api.instrument.Settings(SlotOf(api, request)));
}
void ControlList(Api& api, const Request&, Response& response) {
  SendJson(response, ControlsJson(api.instrument.meanings()));
}
void Meter(Api& api, const Request& request, Response& response) {
  SendJson(response, api.instrument.Meter(SlotOf(api, request)));
}
void ScreenPng(Api& api, const Request& request, Response& response) {
  const std::shared_ptr<const Frame> frame = api.instrument.Screen(SlotOf(api, request));
  response.content_type = "image/png";
  response.body.assign(frame->png().begin(), frame->png().end());
}
// A scrape: what the poller and the counters hold, never a call to the instrument. It asks the poller to
// keep every instrument read for a while.
void Metrics(Api& api, const Request&, Response& response) {
  metrics::Scrape scrape;
  if (api.poller != nullptr) {
    api.poller->WantAll();
    scrape.instruments = api.poller->Figures();
  }
  scrape.slots = api.instrument.figures().Slots();
  scrape.calls = api.instrument.figures().Calls();
  scrape.server = api.figures.Read();
  scrape.version = ToolVersion();
  scrape.call_interface = kCallInterface;
  scrape.process = metrics::ReadProcessFigures();
  response.content_type = metrics::kContentType;
  response.body = metrics::Render(scrape);
}
void ScreenBmp(Api& api, const Request& request, Response& response) {
  const std::shared_ptr<const Frame> frame = api.instrument.Screen(SlotOf(api, request));
  response.content_type = "image/bmp";
  response.body.assign(frame->bmp().begin(), frame->bmp().end());
}

// Bodies beyond a request line and its headers: none for a GET, a few kilobytes of JSON for most POSTs.
constexpr std::size_t kNoBody = 0;
constexpr bool kAtOnce = true;

constexpr Route kRoutes[] = {
    {"GET", "/", Access::kPage, kNoBody, &Page, kAtOnce},
    {"GET", "/panel.css", Access::kPage, kNoBody, &Page, kAtOnce},
    {"GET", "/panel.js", Access::kPage, kNoBody, &Page, kAtOnce},
    {"GET", "/api/instruments", Access::kRead, kNoBody, &Instruments},
    {"GET", "/api/info", Access::kRead, kNoBody, &Info},
    {"GET", "/api/meter", Access::kRead, kNoBody, &Meter},
    {"GET", "/api/meter/stream", Access::kRead, kNoBody, &MeterStream},
    {"GET", "/api/controls", Access::kRead, kNoBody, &ControlList, kAtOnce},
    {"GET", "/api/settings", Access::kRead, kNoBody, &Settings},
    {"GET", "/api/screen.png", Access::kRead, kNoBody, &ScreenPng},
    {"GET", "/api/screen.bmp", Access::kRead, kNoBody, &ScreenBmp},
    {"POST", "/api/control", Access::kChange, kSmallBody, &PostControl},
    {"POST", "/api/generator/frequency", Access::kChange, kSmallBody, &Frequency},
    {"POST", "/api/generator/waveform", Access::kChange, kWaveformBody, &Waveform},
    {"GET", "/api/version", Access::kRead, kNoBody, &VersionAnswer, kAtOnce},
    {"POST", "/api/call", Access::kChange, kWaveformBody, &PostCall},
    {"POST", "/api/virtual", Access::kChange, kSmallBody, &PostVirtual},
    {"GET", "/api/openapi.json", Access::kRead, kNoBody, &OpenApiAnswer, kAtOnce},
    {"GET", "/metrics", Access::kRead, kNoBody, &Metrics},
    {"POST", "/api/token", Access::kExchange, kSmallBody, &TokenForCode, kAtOnce},
    {"POST", "/api/code", Access::kChange, kSmallBody, &NewCode, kAtOnce},
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  const std::string wanted = Lower(name);
  // Names match in any letter case and the first match wins. A missing header and an empty one
  // both give "".
  for (const auto& [key, value] : headers)
    if (Lower(key) == wanted) return value;
  return "";
}

std::string Request::Query(const std::string& name) const {
  std::size_t at = 0;
  // With at equal to the size, substr still yields an empty item; the next step moves past the end
  // and stops the loop. For "a=1&slot=3" the second item starts at 4 and gives "3".
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    const std::size_t equals = item.find('=');
    // Without "=", equals is npos and substr takes the whole item, so a bare "slot" matches and
    // gives "". Values are returned as they stand, with no percent-decoding.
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

std::span<const Route> Routes() {
  return kRoutes;
}

void SetError(Response& response, int status, const std::string& error) {
  response.status = status;
  // A handler may have set up a stream before it failed; dropping it leaves the JSON error as the
  // whole answer.
  response.events.reset();
  SendJson(response, {{"error", error}});
}

void Answer(const Route& route, Api& api, const Request& request, Response& response) {
  try {
    route.handler(api, request, response);
  } catch (const BadRequest& bad) {
    SetError(response, bad.status, bad.error);
  } catch (const rules::Refused& refused) {  // an input an operation of the layer refuses
    SetError(response, 400, refused.what());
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
