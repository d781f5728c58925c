// The panel's HTTP interface: the routes, what each admits, and the handlers that answer them.
//
//   GET  /api/instruments           the instruments the device library lists, with model and serial
//   GET  /api/info                  the device information (and, for the virtual instrument, its tables)
//   GET  /api/meter                 one reading: value in SI units, unit, display, flags, range label
//   GET  /api/meter/stream          Server-Sent Events, one event per reading of the meter's poller
//   GET  /api/controls              the table of the control exports: name, tool name, arguments with their
//                                   ranges, "confirm", and the value/label pairs the device library publishes
//   GET  /api/settings              every setting as the server knows it (what any front end or *RST set, the
//                                   virtual instrument's published state), the last plan, the generator's
//                                   table
//   GET  /api/screen.png            the screen, 320 x 240
//   GET  /api/screen.bmp            the screen as the library saves it
//   POST /api/control               {"name": "DSOSetTimeBase", "args": [0, 12]}
//   POST /api/generator/frequency   {"hz": 1000}: the plan, the frequency it produces, and its warnings
//   POST /api/generator/waveform    {"samples": [32768, ...]}
//   GET  /api/version               the server's version and the version of the call interface below
//   POST /api/call                  one library call with its raw result, for the Python package's remote
//                                   backend (calls.h)
//   POST /api/virtual               the virtual instrument's test hooks, only with --sim (calls.h)
//   GET  /api/openapi.json          this API as an OpenAPI 3.1 document (openapi.cpp), from the routes below
//                                   and their descriptions (api_descriptions.json)
//   GET  /metrics                   the server's figures in Prometheus's text format, from what the poller
//                                   and the counters hold (a scrape never calls the instrument)
//   POST /api/token                 {"code": C}: the token for a one-time code of a printed URL (keys.h)
//   POST /api/code                  {}: a fresh one-time URL for another panel (keys.h)
//
// Every route but the first two of the instrument's own answers for ?slot=N (by default the slot the server
// was started for; 400 for a slot where the device library lists no instrument). Every GET answers HEAD too.
// Errors are {"error": "..."} with a 4xx status for the request, 502 for the instrument. The handlers that
// call the instrument run on worker threads; those that need no call (at_once) are answered on the sockets'
// thread at once. The transport (http_connection.cpp) never calls the instrument.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "tools/quorvin/serve/access.h"
#include "tools/quorvin/serve/http.h"
#include "tools/quorvin/serve/instrument.h"
#include "tools/quorvin/serve/poller.h"

namespace tool::serve {

// The meter's event streams open at once; a new one beyond them takes the place of the oldest.
inline constexpr std::size_t kMostMeterStreams = 8;

// What the handlers share: the instrument, the meter's poller, the one-time codes of the panel's URLs, and
// the servers' own figures.
struct Api {
  explicit Api(Instrument& instrument_) : instrument(instrument_) {}
  Instrument& instrument;
  MeterPoller* poller = nullptr;  // set before the handlers run; without one a stream reads the meter itself
  std::string token;              // the server's ("" none)
  OneTimeCodes codes;
  std::string url;  // the panel's address, http://HOST:PORT/, once the server listens
  metrics::ServerFigures figures;
};

using Handler = void (*)(Api& api, const Request& request, Response& response);

struct Route {
  const char* method;
  const char* path;
  Access access;
  std::size_t largest_body;  // the server refuses a longer body before reading it
  Handler handler;
  bool at_once = false;  // needs no instrument call: answered on the sockets' thread, with no worker's turn
};
// The route of a request by its path (the page files included), or nullptr.
const Route* FindRoute(const std::string& path);
// Every route, in the table's order.
std::span<const Route> Routes();

void SetError(Response& response, int status, const std::string& error);

// Runs the route's handler: a refused request and a failed library call become JSON errors, never a crash.
void Answer(const Route& route, Api& api, const Request& request, Response& response);

// What the handlers of api.cpp and calls.cpp share.
// A request the handler refuses: 4xx, and nothing has been sent to the instrument.
struct BadRequest {
  int status;
  std::string error;
};
std::string Dump(const Json& value);
void SendJson(Response& response, const Json& value);
// The body as a JSON object of at most `limit` bytes; 400 or 413 otherwise.
nlohmann::json ParseObject(const Request& request, std::size_t limit);
// 400 for a field of `body` not among `fields`.
void OnlyFields(const nlohmann::json& body, std::initializer_list<const char*> fields);
// The body's "hz" under the input rules, and its "samples" as a waveform the rules take; 400 otherwise.
double HertzOf(const nlohmann::json& body);
std::vector<uint16_t> SamplesOf(const nlohmann::json& body);
// Argument `index` of `control` by the instrument layer's rules: an integer that fits the argument's field.
uint32_t Argument(const Control& control, const nlohmann::json& value, int index);
// The arguments of `control` from a request's "args" (four words, the unused ones 0), with "confirm": true
// required for a control that cannot be undone.
std::vector<uint32_t> ControlValues(const Control& control, const nlohmann::json& body);
// The slot a request is for: ?slot=N (0 to QUORVIN_DEVICE_LIST_SIZE - 1), else the slot the server was
// started for; with `listed`, refused with 400 unless the device library lists an instrument there.
uint32_t SlotOf(Api& api, const Request& request, bool listed = true);

// The body of GET /api/controls: {"meanings": bool, "controls": [{name, family, tool, help, confirm,
// arguments: [{name, bits, min, max}], values: [{value, label}] or null}]}.
Json ControlsJson(const DeviceMeanings& meanings);

}  // namespace tool::serve
