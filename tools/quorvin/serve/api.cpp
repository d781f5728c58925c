#include "tools/quorvin/serve/api.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "tools/quorvin/rules.h"
#include "tools/quorvin/serve/page.h"

namespace tool::serve {
namespace {

using nlohmann::json;  // requests; answers are Json, their fields in the order written

constexpr std::size_t kSmallBody = 4096;
constexpr std::size_t kWaveformBody = 1 << 20;  // 65535 samples of up to 5 digits, with room for blanks
// (the server refuses larger bodies before reading them)

constexpr Route kRoutes[] = {
    {"GET", "/", Access::kPage},
    {"GET", "/panel.css", Access::kPage},
    {"GET", "/panel.js", Access::kPage},
    {"GET", "/api/instruments", Access::kRead},
    {"GET", "/api/info", Access::kRead},
    {"GET", "/api/meter", Access::kRead},
    {"GET", "/api/meter/stream", Access::kRead},
    {"GET", "/api/controls", Access::kRead},
    {"GET", "/api/screen.png", Access::kRead},
    {"GET", "/api/screen.bmp", Access::kRead},
    {"POST", "/api/control", Access::kChange},
    {"POST", "/api/generator/frequency", Access::kChange},
    {"POST", "/api/generator/waveform", Access::kChange},
};

// Event streams: each holds a worker thread, so there are only a few at a time, and each ends after a while
// (the browser's EventSource connects again by itself).
constexpr int kMaxStreams = 8;
constexpr auto kEventInterval = std::chrono::milliseconds(200);
constexpr auto kStreamLifetime = std::chrono::minutes(5);

// A request the handler refuses: 4xx, and nothing has been sent to the instrument.
struct BadRequest {
  int status;
  std::string error;
};

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void SendJson(httplib::Response& response, const Json& value) {
  response.set_content(Dump(value), "application/json");
}

json ParseObject(const httplib::Request& request, std::size_t limit) {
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

// Argument `index` of `control` by the instrument layer's rules: an integer that fits the argument's field.
uint32_t Argument(const Control& control, const json& value, int index) {
  const quorvin::controls::Argument& argument = control.entry->arguments[static_cast<std::size_t>(index)];
  try {
    if (value.is_number_unsigned()) {
      const uint64_t number = value.get<uint64_t>();
      if (number > argument.most)
        throw rules::Refused(rules::WholeNumberText(rules::ArgumentWhat(*control.entry, index), 0,
                                                    argument.most, std::to_string(number)));
      return static_cast<uint32_t>(number);
    }
    if (value.is_number_integer())
      return rules::ControlArgumentValue(*control.entry, index, value.get<int64_t>());
    throw rules::Refused(
        rules::WholeNumberText(rules::ArgumentWhat(*control.entry, index), 0, argument.most,
                               value.is_string() ? "'" + value.get<std::string>() + "'" : Dump(value)));
  } catch (const rules::Refused& refused) {
    throw BadRequest{400, refused.what()};
  }
}

void PostControl(Instrument& instrument, const httplib::Request& request, httplib::Response& response) {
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
  if (control->entry->confirm && body.value("confirm", false) != true)
    throw BadRequest{400, name + " changes the instrument for good: send \"confirm\": true with it"};
  std::vector<uint32_t> values(4, 0);
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = Argument(*control, args[i], static_cast<int>(i));
  SendJson(response, instrument.Send(*control, values));
}

void Frequency(Instrument& instrument, const httplib::Request& request, httplib::Response& response) {
  const json body = ParseObject(request, kSmallBody);
  OnlyFields(body, {"hz"});
  if (!body.contains("hz") || !body["hz"].is_number()) throw BadRequest{400, rules::FrequencyRule()};
  const double hz = body["hz"].get<double>();
  try {
    rules::Frequency(hz);
  } catch (const rules::Refused& refused) {
    throw BadRequest{400, refused.what()};
  }
  SendJson(response, instrument.Frequency(hz));
}

void Waveform(Instrument& instrument, const httplib::Request& request, httplib::Response& response) {
  const json body = ParseObject(request, kWaveformBody);
  OnlyFields(body, {"samples"});
  if (!body.contains("samples") || !body["samples"].is_array())
    throw BadRequest{400, "\"samples\" must be an array of integers from 0 to 65535"};
  const json& items = body["samples"];
  try {
    rules::SampleCount(items.size());
  } catch (const rules::Refused& refused) {
    throw BadRequest{400, refused.what()};
  }
  std::vector<uint16_t> samples;
  samples.reserve(items.size());
  for (const json& item : items) {
    if (!item.is_number_unsigned() || item.get<uint64_t>() > 65535)
      throw BadRequest{400,
                       "sample " + std::to_string(samples.size()) + " is not an integer from 0 to 65535"};
    samples.push_back(static_cast<uint16_t>(item.get<uint64_t>()));
  }
  SendJson(response, instrument.Waveform(samples));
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
  return {{"meanings", !meanings.empty()}, {"controls", list}};
}

namespace {

// How many event streams are open.
using StreamCount = std::shared_ptr<std::atomic<int>>;

void MeterStream(Instrument& instrument, const std::atomic<bool>& stopping, const StreamCount& streams,
                 httplib::Response& response) {
  if (streams->fetch_add(1) >= kMaxStreams) {
    streams->fetch_sub(1);
    throw BadRequest{503, "too many meter streams are open; try again later"};
  }
  // Held by the provider: the count drops when the stream's last copy is gone.
  class Slot {
   public:
    explicit Slot(StreamCount streams) : streams_(std::move(streams)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { streams_->fetch_sub(1); }

   private:
    StreamCount streams_;
  };
  auto slot = std::make_shared<Slot>(streams);
  const auto end = std::chrono::steady_clock::now() + kStreamLifetime;
  auto next = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  response.set_header("Cache-Control", "no-store");
  response.set_chunked_content_provider(
      "text/event-stream", [&instrument, &stopping, slot, end, next](std::size_t, httplib::DataSink& sink) {
        // Short sleeps, so that a stop is seen at once.
        while (!stopping && std::chrono::steady_clock::now() < *next)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stopping || std::chrono::steady_clock::now() > end) {
          sink.done();
          return true;
        }
        *next += kEventInterval;
        std::string event;
        try {
          event = "data: " + Dump(instrument.Meter()) + "\n\n";
        } catch (const InstrumentFailure& failure) {
          event = "event: failure\ndata: " +
                  Dump({{"error", failure.what()}, {"export", failure.export_name()}}) + "\n\n";
        }
        // The instrument is free again: a client that does not read only stalls its own stream.
        return sink.write(event.data(), event.size());
      });
}

// Runs a handler: a refused request and a failed library call become JSON errors, never a crash.
template <typename Handler>
httplib::Server::Handler Guarded(Handler handler) {
  return [handler](const httplib::Request& request, httplib::Response& response) {
    try {
      handler(request, response);
    } catch (const BadRequest& bad) {
      SetError(response, bad.status, bad.error);
    } catch (const InstrumentFailure& failure) {
      response.status = 502;
      SendJson(response, {{"error", failure.what()}, {"export", failure.export_name()}});
    } catch (const std::exception& error) {
      SetError(response, 500, error.what());
    }
  };
}

}  // namespace

const Route* FindRoute(const std::string& path) {
  for (const Route& route : kRoutes)
    if (path == route.path) return &route;
  return nullptr;
}

void SetError(httplib::Response& response, int status, const std::string& error) {
  response.status = status;
  SendJson(response, {{"error", error}});
}

void AddRoutes(httplib::Server& server, Instrument& instrument, const std::atomic<bool>& stopping) {
  for (const char* path : {"/", "/panel.css", "/panel.js"}) {
    server.Get(path, Guarded([path](const httplib::Request&, httplib::Response& response) {
                 const PageFile* file = FindPageFile(path);
                 if (file == nullptr) throw BadRequest{404, "no such page"};
                 response.set_content(reinterpret_cast<const char*>(file->data), file->size,
                                      file->content_type);
               }));
  }
  server.Get("/api/instruments", Guarded([&instrument](const httplib::Request&, httplib::Response& response) {
               SendJson(response, instrument.Instruments());
             }));
  server.Get("/api/info", Guarded([&instrument](const httplib::Request&, httplib::Response& response) {
               SendJson(response, instrument.Info());
             }));
  server.Get("/api/controls", Guarded([&instrument](const httplib::Request&, httplib::Response& response) {
               SendJson(response, ControlsJson(instrument.meanings()));
             }));
  server.Get("/api/meter", Guarded([&instrument](const httplib::Request&, httplib::Response& response) {
               SendJson(response, instrument.Meter());
             }));
  auto streams = std::make_shared<std::atomic<int>>(0);
  server.Get("/api/meter/stream",
             Guarded([&instrument, &stopping, streams](const httplib::Request&, httplib::Response& response) {
               MeterStream(instrument, stopping, streams, response);
             }));
  server.Get("/api/screen.png", Guarded([&instrument](const httplib::Request&, httplib::Response& response) {
               const std::shared_ptr<const Frame> frame = instrument.Screen();
               const std::vector<uint8_t>& png = frame->png();
               response.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
             }));
  server.Get("/api/screen.bmp", Guarded([&instrument](const httplib::Request&, httplib::Response& response) {
               const std::shared_ptr<const Frame> frame = instrument.Screen();
               response.set_content(reinterpret_cast<const char*>(frame->bmp().data()), frame->bmp().size(),
                                    "image/bmp");
             }));
  server.Post("/api/control",
              Guarded([&instrument](const httplib::Request& request, httplib::Response& response) {
                PostControl(instrument, request, response);
              }));
  server.Post("/api/generator/frequency",
              Guarded([&instrument](const httplib::Request& request, httplib::Response& response) {
                Frequency(instrument, request, response);
              }));
  server.Post("/api/generator/waveform",
              Guarded([&instrument](const httplib::Request& request, httplib::Response& response) {
                Waveform(instrument, request, response);
              }));
}

}  // namespace tool::serve
