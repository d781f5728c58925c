// The panel server's HTTP interface end to end: `quorvin --sim serve` on a free loopback port, asked with
// Beast's client (http_client.h). What the virtual instrument was sent is read back from its saved state
// after the server has stopped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "http_client.h"
#include "include/quorvin.h"  // the records whose bytes POST /api/call copies out
#include "quorvin_controls.h"
#include "server_process.h"
#include "tests/support/png_decoder.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How long a client waits for an answer: a guard against a hang, not a measure (under valgrind, with many
// servers at once, a fresh server may take seconds to answer its first request).
constexpr int kPatience = 120;

std::string ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServeTest : public ::testing::Test {
 protected:
  std::string State(const std::string& name = "instrument.state") const { return (folder_ / name).string(); }

  // A server on the virtual instrument whose state is kept in `state`.
  std::unique_ptr<ServerProcess> Start(std::vector<std::string> serve_options = {},
                                       const std::string& state = "instrument.state") {
    std::vector<std::string> arguments{"--sim-state", State(state), "serve"};
    if (serve_options.empty()) serve_options = {"--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), serve_options.begin(), serve_options.end());
    auto server = std::make_unique<ServerProcess>(arguments);
    EXPECT_TRUE(server->serving()) << server->first_line() << server->Errors();
    return server;
  }

  // A client that carries the server's token (when it has one) as a script does.
  static std::unique_ptr<HttpClient> Client(const ServerProcess& server) {
    auto client = std::make_unique<HttpClient>(server.host(), server.port());
    client->set_read_timeout(kPatience, 0);
    if (!server.token().empty()) client->set_default_headers({{"Authorization", "Bearer " + server.token()}});
    return client;
  }

  // What the tool reads back from the saved state: the status as JSON.
  json Status(const std::string& state = "instrument.state") const {
    const std::string out = (folder_ / "status.json").string();
    const std::string command =
        std::string(QUORVIN_TOOL_FILE) + " --sim-state '" + State(state) + "' status --json > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return json::parse(ReadWhole(out));
  }

  ScratchFolder scratch_{
      "serve_test"};  // a folder of its own: the same test may run at once from another build
  fs::path folder_ = scratch_.path();
};

const std::vector<std::string> kNoToken{"--listen", "127.0.0.1:0", "--no-token"};

std::vector<std::string> Join(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Sends `request` as it stands and reads one answer (headers, and a body of its Content-Length).
std::string Exchange(int port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  timeval wait{kPatience, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(got));
    const std::size_t end = answer.find("\r\n\r\n");
    std::smatch length;
    if (end != std::string::npos &&
        std::regex_search(answer, length, std::regex("Content-Length: (\\d+)", std::regex::icase)) &&
        answer.size() >= end + 4 + std::stoul(length[1]))
      break;
  }
  close(fd);
  return answer;
}

json Body(const HttpResult& result) {
  return result ? json::parse(result->body, nullptr, false) : json();
}

// ---- Each endpoint ----------------------------------------------------------------------------------------

TEST_F(ServeTest, InstrumentsAndInfo) {
  auto server = std::make_unique<ServerProcess>(
      std::vector<std::string>{"--sim", "--sim-slots", "0,3", "serve", "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(server->serving()) << server->Errors();
  auto client = Client(*server);

  auto result = client->Get("/api/instruments");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  const json list = Body(result);
  ASSERT_EQ(list["instruments"].size(), 2u) << list;
  EXPECT_EQ(list["instruments"][0]["slot"], 0);
  EXPECT_EQ(list["instruments"][1]["slot"], 3);
  EXPECT_EQ(list["instruments"][1]["opens"], true);
  EXPECT_EQ(list["instruments"][0]["model"], "QUORVIN-SIM");
  EXPECT_NE(list["instruments"][0]["serial"], list["instruments"][1]["serial"]);

  result = client->Get("/api/info");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  const json info = Body(result);
  EXPECT_EQ(info["model"], "QUORVIN-SIM");
  EXPECT_EQ(info["serial"], list["instruments"][0]["serial"]);
  EXPECT_EQ(info["virtual"], true);
  EXPECT_EQ(info["tables"]["time_per_div"][12], "1ms");
  EXPECT_EQ(server->Stop(), 0);
}

// The panel's control list is the table of the control exports: every control, its argument ranges, the
// confirm set, and the value/label pairs the virtual instrument publishes (run included).
TEST_F(ServeTest, ControlListIsTheTable) {
  auto server = Start();
  auto client = Client(*server);
  auto result = client->Get("/api/controls");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const json list = Body(result);
  EXPECT_EQ(list["meanings"], true);
  ASSERT_EQ(list["controls"].size(), quorvin::controls::kControls.size());
  for (std::size_t i = 0; i < quorvin::controls::kControls.size(); ++i) {
    const quorvin::controls::Control& control = quorvin::controls::kControls[i];
    const json& item = list["controls"][i];
    SCOPED_TRACE(control.name);
    EXPECT_EQ(item["name"], std::string(control.name));
    EXPECT_EQ(item["confirm"], control.confirm);
    ASSERT_EQ(item["arguments"].size(), static_cast<std::size_t>(control.arity));
    for (int a = 0; a < control.arity; ++a)
      EXPECT_EQ(item["arguments"][a]["max"], control.arguments[static_cast<std::size_t>(a)].most);
    // What needs "confirm" is refused without it, and nothing else is.
    json args = json::array();
    for (int a = 0; a < control.arity; ++a) args.push_back(0);
    if (control.confirm) {
      const auto refused = client->Post("/api/control", json{{"name", control.name}, {"args", args}}.dump(),
                                        "application/json");
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 400);
      EXPECT_NE(refused->body.find("confirm"), std::string::npos) << refused->body;
    }
  }
  const json& status = list["controls"][0];
  ASSERT_EQ(status["name"], "DSOSetStatus");
  EXPECT_EQ(status["values"],
            json::parse(R"([{"value": 0, "label": "run"}, {"value": 1, "label": "stop"}])"));

  // An argument that does not fit its field is refused with the rule's words, as the tool refuses it.
  result = client->Post("/api/control", R"({"name": "ZRWriteTDC", "args": [1, 65536], "confirm": true})",
                        "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 400);
  EXPECT_EQ(Body(result)["error"], "ZRWriteTDC low must be a whole number from 0 to 65535, not 65536");
  result = client->Post("/api/generator/frequency", R"({"hz": 1e9})", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(Body(result)["error"], "the frequency must be a number of hertz above 0 and at most 200000000");
  result = client->Post("/api/generator/waveform", R"({"samples": []})", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(Body(result)["error"], "the generator takes 1 to 65535 samples, not 0");
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(ServeTest, MeterReadingInSiUnits) {
  auto server = Start();
  auto client = Client(*server);
  const json control = {{"name", "DMMSetMeasureMode"}, {"args", {1}}};  // current: tens of milliamperes
  ASSERT_EQ(client->Post("/api/control", control.dump(), "application/json")->status, 200);
  auto result = client->Get("/api/meter");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const json reading = Body(result);
  EXPECT_EQ(reading["unit"], "A");
  EXPECT_EQ(reading["function"], "current");
  ASSERT_TRUE(reading["value"].is_number()) << reading;
  EXPECT_NEAR(reading["value"].get<double>(), 0.0234, 0.002) << reading;  // in amperes, shown in mA
  EXPECT_NE(reading["display"].get<std::string>().find("mA"), std::string::npos) << reading;
  for (const char* flag : {"overload", "ac", "manual_range", "relative"})
    EXPECT_TRUE(reading[flag].is_boolean());
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(ServeTest, ScreenAsPngAndBmp) {
  auto server = Start();
  auto client = Client(*server);
  auto bmp = client->Get("/api/screen.bmp");
  auto png = client->Get("/api/screen.png");
  ASSERT_TRUE(bmp && png);
  ASSERT_EQ(bmp->status, 200);
  ASSERT_EQ(png->status, 200);
  EXPECT_EQ(bmp->get_header_value("Content-Type"), "image/bmp");
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  ASSERT_EQ(bmp->body.size(), 230454u);
  EXPECT_EQ(bmp->body.substr(0, 2), "BM");

  const DecodedPng decoded = DecodePng(png->body.data(), png->body.size());
  const std::vector<uint8_t>& pixels = decoded.rgb;
  ASSERT_FALSE(pixels.empty());
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 240);
  // The settings line (the top 16 rows) is the same in both: the BMP stores rows bottom up, blue first.
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 320; ++x) {
      const auto* rgb = &pixels[(y * 320 + x) * 3];
      const auto* bgr = reinterpret_cast<const uint8_t*>(bmp->body.data()) + 54 + ((239 - y) * 320 + x) * 3;
      ASSERT_TRUE(rgb[0] == bgr[2] && rgb[1] == bgr[1] && rgb[2] == bgr[0]) << "pixel " << x << ", " << y;
    }
  }
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(ServeTest, MeterStreamSendsReadings) {
  auto server = Start();
  auto client = Client(*server);
  std::string received;
  std::vector<json> events;
  auto result = client->Get("/api/meter/stream", [&](const char* data, std::size_t length) {
    received.append(data, length);
    for (std::size_t end; (end = received.find("\n\n")) != std::string::npos;) {
      const std::string event = received.substr(0, end);
      received.erase(0, end + 2);
      if (event.rfind("data: ", 0) == 0) events.push_back(json::parse(event.substr(6)));
    }
    return events.size() < 3;  // then the client hangs up
  });
  ASSERT_EQ(events.size(), 3u);
  for (const json& reading : events) {
    EXPECT_EQ(reading["unit"], "V");
    EXPECT_TRUE(reading["value"].is_number());
  }
  EXPECT_LE(events[0]["time"], events[2]["time"]);
  // The server goes on after a client hung up on its stream.
  EXPECT_EQ(client->Get("/api/meter")->status, 200);
  EXPECT_EQ(server->Stop(), 0);
}

// A manual range is named as the device library names the value of its range control.
TEST_F(ServeTest, MeterRangeCarriesItsLabel) {
  auto server = Start();
  auto client = Client(*server);
  EXPECT_EQ(Body(client->Get("/api/meter"))["range_label"], nullptr);  // auto range
  json labels;
  const json list = Body(client->Get("/api/controls"));
  for (const json& control : list["controls"])
    if (control["name"] == "DMMSetVoltRange") labels = control["values"];
  ASSERT_TRUE(labels.is_array() && labels.size() > 2) << labels;
  for (const char* body :
       {R"({"name": "DMMSetVoltMode", "args": [1]})", R"({"name": "DMMSetVoltRange", "args": [2]})"})
    ASSERT_EQ(client->Post("/api/control", body, "application/json")->status, 200) << body;
  const json reading = Body(client->Get("/api/meter"));
  ASSERT_EQ(reading["range"], 2) << reading;
  json label;
  for (const json& pair : labels)
    if (pair["value"] == 2) label = pair["label"];
  ASSERT_TRUE(label.is_string()) << labels;
  EXPECT_EQ(reading["range_label"], label) << reading;
  EXPECT_EQ(server->Stop(), 0);
}

// ---- Changes, seen in the virtual instrument's state ------------------------------------------------------

TEST_F(ServeTest, ControlRoundTrip) {
  EXPECT_EQ(Status()["time_div"], 11);  // its power-on value
  auto server = Start();
  auto client = Client(*server);
  const json request = {{"name", "DSOSetTimeBase"}, {"args", {0, 12}}};
  auto result = client->Post("/api/control", request.dump(), "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(Body(result)["acknowledged"], true);
  EXPECT_EQ(Body(result)["call"], "DSOSetTimeBase(sel=0, val=12)");
  // Negative and hexadecimal-range arguments travel as 32-bit words.
  result = client->Post("/api/control", R"({"name": "DSOSetVOLTDIV", "args": [2, 3]})", "application/json");
  EXPECT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(server->Stop(), 0);
  const json status = Status();
  EXPECT_EQ(status["time_div"], 12);
  EXPECT_EQ(status["ch2_volts_div"], 3);
}

TEST_F(ServeTest, GeneratorPlanAndWaveform) {
  auto server = Start();
  auto client = Client(*server);
  auto result = client->Post("/api/generator/frequency", R"({"hz": 1000})", "application/json");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const json plan = Body(result);
  EXPECT_EQ(plan["divider"], 48);
  EXPECT_EQ(plan["points"], 2083);
  EXPECT_EQ(plan["cycles"], 1);
  EXPECT_NEAR(plan["frequency"].get<double>(), 1e8 / 48 / 2083, 1e-9);  // 1000.16 Hz, not the 1000 asked
  EXPECT_EQ(plan["asked"], 1000);

  result = client->Post("/api/generator/frequency", R"({"hz": 1e6})", "application/json");
  EXPECT_EQ(Body(result)["cycles"], 20);
  EXPECT_EQ(Body(result)["frequency"], 1e6);

  json samples = json::array();
  for (int i = 0; i < 2083; ++i) samples.push_back((i * 31) % 65536);
  result = client->Post("/api/generator/waveform", json{{"samples", samples}}.dump(), "application/json");
  ASSERT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(Body(result)["samples"], 2083);
  EXPECT_EQ(server->Stop(), 0);

  // The state file keeps the waveform as "slot 0 waveform N s0 s1 ...".
  std::istringstream state(ReadWhole(State()));
  std::string line, expected = "slot 0 waveform 2083";
  for (const json& sample : samples) expected += " " + std::to_string(sample.get<int>());
  bool found = false;
  while (std::getline(state, line)) found = found || line == expected;
  EXPECT_TRUE(found);
}

// The arguments of the control `name` with these selectors in an answer of GET /api/settings, or null.
json SettingArgs(const json& settings, const std::string& name, const std::vector<int>& selectors = {}) {
  for (const json& item : settings["controls"]) {
    if (item["name"] != name || item["args"].size() != selectors.size() + 1) continue;
    bool same = true;
    for (std::size_t i = 0; i < selectors.size(); ++i) same = same && item["args"][i] == selectors[i];
    if (same) return item["args"];
  }
  return nullptr;
}

// The server knows every setting of the virtual instrument from its published state (its power-on values,
// the reset column, before anything is set), what was set through it of every control (by export and
// selector) and the last frequency plan, so that a page loaded afterwards shows them; a refused request
// changes nothing there.
TEST_F(ServeTest, SettingsServedAfterAChange) {
  auto server = Start();
  auto client = Client(*server);
  auto result = client->Get("/api/settings");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const json first = Body(result);
  EXPECT_EQ(first["frequency"], nullptr) << first;  // the virtual instrument plays nothing before a plan
  EXPECT_EQ(first["generator"]["table"], "shape") << first;  // its own sine
  EXPECT_EQ(SettingArgs(first, "DSOSetTimeBase", {0}), json({0, 11})) << first;
  EXPECT_EQ(SettingArgs(first, "DSOSetVOLTDIV", {2}), json({2, 6})) << first;
  EXPECT_EQ(SettingArgs(first, "DSOSetTriggerSource"), json({1})) << first;
  for (const json& item : first["controls"]) {
    const quorvin::controls::Control* control = quorvin::controls::Lookup(item["name"].get<std::string>());
    ASSERT_NE(control, nullptr) << item;
    EXPECT_EQ(control->reset, quorvin::controls::Reset::kValues) << item;
  }

  for (const char* body :
       {R"({"name": "DSOSetTimeBase", "args": [0, 12]})", R"({"name": "DSOSetVOLTDIV", "args": [2, 3]})",
        R"({"name": "DSOSetVOLTDIV", "args": [1, 4]})", R"({"name": "DSOSetVOLTDIV", "args": [2, 5]})",
        R"({"name": "DMMOpenDMM", "args": [1]})"})
    ASSERT_EQ(client->Post("/api/control", body, "application/json")->status, 200) << body;
  EXPECT_EQ(
      client->Post("/api/control", R"({"name": "DSOSetTimeBase", "args": [0, 999]})", "application/json")
          ->status,
      400);
  ASSERT_EQ(client->Post("/api/generator/frequency", R"({"hz": 2500})", "application/json")->status, 200);

  const json settings = Body(client->Get("/api/settings"));
  EXPECT_EQ(settings["controls"].size(), first["controls"].size()) << settings;
  const auto expect_changes = [](const json& answer) {
    EXPECT_EQ(SettingArgs(answer, "DMMOpenDMM"), json({1})) << answer;
    EXPECT_EQ(SettingArgs(answer, "DSOSetTimeBase", {0}), json({0, 12})) << answer;
    EXPECT_EQ(SettingArgs(answer, "DSOSetVOLTDIV", {1}), json({1, 4})) << answer;
    EXPECT_EQ(SettingArgs(answer, "DSOSetVOLTDIV", {2}), json({2, 5})) << answer;
  };
  expect_changes(settings);
  // What plays, not what was asked: 2500 Hz plays 1e8 / divider / points.
  EXPECT_EQ(settings["frequency"]["asked"], 2500);
  EXPECT_EQ(settings["frequency"]["frequency"], settings["frequency"]["frequency"].get<double>());
  EXPECT_NEAR(settings["frequency"]["frequency"].get<double>(), 2500, 2.5);
  EXPECT_EQ(server->Stop(), 0);

  // A server started afterwards on the same state reads the controls from the virtual instrument's state.
  server = Start();
  client = Client(*server);
  expect_changes(Body(client->Get("/api/settings")));
  EXPECT_EQ(server->Stop(), 0);
}

// The plan says where it does not play as asked: a frequency more than 0.1 % off, more cycles than half the
// points (above half the sample rate).
TEST_F(ServeTest, PlanWarnings) {
  auto server = Start();
  auto client = Client(*server);
  struct Case {
    const char* hz;
    std::vector<std::string> warnings;  // a piece of each warning, in order
  };
  const Case cases[] = {
      {"1000", {}},  // 1000.16 Hz: 0.016 % off
      {"1e6", {}},
      {"0.001", {"0.001 Hz asked plays 1 Hz"}},
      {"150e6", {"3072 cycles in 4096 points is above half the sample rate"}},
      {"200e6", {"4096 cycles in 4096 points is above half the sample rate"}},
  };
  for (const Case& item : cases) {
    auto result = client->Post("/api/generator/frequency", std::string(R"({"hz": )") + item.hz + "}",
                               "application/json");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const json plan = Body(result);
    ASSERT_TRUE(plan["warnings"].is_array()) << plan;
    ASSERT_EQ(plan["warnings"].size(), item.warnings.size()) << item.hz << ": " << plan;
    for (std::size_t i = 0; i < item.warnings.size(); ++i)
      EXPECT_NE(plan["warnings"][i].get<std::string>().find(item.warnings[i]), std::string::npos)
          << item.hz << ": " << plan;
  }
  EXPECT_EQ(server->Stop(), 0);
}

// ?slot=N reaches the instrument in that slot, on every instrument route; a slot the device library lists no
// instrument in is 400, and nothing is sent.
TEST_F(ServeTest, SlotParameterHonouredAndRefused) {
  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{
      "--sim", "--sim-slots", "0,3", "--sim-state", State(), "serve", "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(server->serving()) << server->Errors();
  auto client = Client(*server);
  const json list = Body(client->Get("/api/instruments"));
  ASSERT_EQ(list["instruments"].size(), 2u) << list;
  const json info = Body(client->Get("/api/info?slot=3"));
  EXPECT_EQ(info["slot"], 3);
  EXPECT_EQ(info["serial"], list["instruments"][1]["serial"]);
  EXPECT_EQ(Body(client->Get("/api/meter?slot=3"))["function"], "voltage");
  EXPECT_EQ(client->Get("/api/screen.png?slot=3")->status, 200);

  auto result = client->Post("/api/control?slot=3", R"({"name": "DSOSetTimeBase", "args": [0, 12]})",
                             "application/json");
  ASSERT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(SettingArgs(Body(client->Get("/api/settings?slot=3")), "DSOSetTimeBase", {0}), json({0, 12}));
  EXPECT_EQ(SettingArgs(Body(client->Get("/api/settings")), "DSOSetTimeBase", {0}), json({0, 11}));
  EXPECT_EQ(Body(client->Get("/api/settings?slot=0"))["slot"], 0);

  for (const char* slot : {"1", "15", "16", "-1", "abc", "3x", "0003", "99999999999"}) {
    for (const char* path :
         {"/api/info", "/api/meter", "/api/settings", "/api/screen.bmp", "/api/meter/stream"}) {
      result = client->Get(std::string(path) + "?slot=" + slot);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 400) << path << "?slot=" << slot << ": " << result->body;
    }
    result = client->Post(std::string("/api/control?slot=") + slot,
                          R"({"name": "DSOSetTimeBase", "args": [0, 5]})", "application/json");
    EXPECT_EQ(result->status, 400) << slot;
    result = client->Post(std::string("/api/generator/frequency?slot=") + slot, R"({"hz": 5})",
                          "application/json");
    EXPECT_EQ(result->status, 400) << slot;
  }
  EXPECT_EQ(server->Stop(), 0);
  EXPECT_EQ(Status()["time_div"], 11);  // slot 0 untouched
}

TEST_F(ServeTest, FailedLibraryCallIs502NamingTheExport) {
  auto server = Start();
  auto client = Client(*server);
  ASSERT_EQ(
      client->Post("/api/control", R"({"name": "DMMOpenDMM", "args": [0]})", "application/json")->status,
      200);
  auto result = client->Get("/api/meter");  // the meter is off: its frames flag no function
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 502);
  EXPECT_EQ(Body(result)["export"], "DMMGetInfo");
  EXPECT_NE(Body(result)["error"].get<std::string>().find("DMMGetInfo"), std::string::npos);
  EXPECT_EQ(client->Get("/api/info")->status, 200);  // and the server goes on
  EXPECT_EQ(server->Stop(), 0);
}

// ---- Refused requests: 4xx, and nothing reaches the instrument --------------------------------------------

struct Refused {
  const char* what;
  const char* method;
  const char* path;
  std::string body;
  Headers headers;
  int status;
};

std::vector<Refused> RefusedRequests() {
  const Headers json_type = {{"Content-Type", "application/json"}};
  auto with = [&](Headers extra) {
    extra.insert(json_type.begin(), json_type.end());
    return extra;
  };
  std::string many = "[0";
  for (int i = 1; i < 65536; ++i) many += ",0";
  many += "]";
  return {
      {"malformed JSON", "POST", "/api/control", R"({"name": "DSOSetTimeBase", "args": [0, 12)", json_type,
       400},
      {"not an object", "POST", "/api/control", R"(["DSOSetTimeBase", 0, 12])", json_type, 400},
      {"no name", "POST", "/api/control", R"({"args": [0, 12]})", json_type, 400},
      {"unknown control", "POST", "/api/control", R"({"name": "DSOSetWhatever", "args": [0, 12]})", json_type,
       404},
      {"a data export is no control", "POST", "/api/control", R"({"name": "DDSDownload", "args": [0, 0]})",
       json_type, 404},
      {"too few arguments", "POST", "/api/control", R"({"name": "DSOSetTimeBase", "args": [12]})", json_type,
       400},
      {"too many arguments", "POST", "/api/control", R"({"name": "DSOSetTimeBase", "args": [0, 12, 1]})",
       json_type, 400},
      {"a text argument", "POST", "/api/control", R"({"name": "DSOSetTimeBase", "args": [0, "12"]})",
       json_type, 400},
      {"a fractional argument", "POST", "/api/control", R"({"name": "DSOSetTimeBase", "args": [0, 1.5]})",
       json_type, 400},
      {"an argument over 32 bits", "POST", "/api/control",
       R"({"name": "DSOSetTimeBase", "args": [0, 4294967296]})", json_type, 400},
      {"an unknown field", "POST", "/api/control", R"({"name": "DSOSetTimeBase", "args": [0, 12], "x": 1})",
       json_type, 400},
      {"shut-down unconfirmed", "POST", "/api/control", R"({"name": "ZRShutDown", "args": [1]})", json_type,
       400},
      {"oversized body", "POST", "/api/control", std::string(5000, ' ') + "{}", json_type, 413},
      {"oversized waveform", "POST", "/api/generator/waveform",
       R"({"samples": [)" + std::string(1 << 20, ' ') + "]}", json_type, 413},
      {"text/plain body",
       "POST",
       "/api/control",
       R"({"name": "DSOSetTimeBase", "args": [0, 12]})",
       {{"Content-Type", "text/plain"}},
       415},
      {"form body",
       "POST",
       "/api/control",
       "name=DSOSetTimeBase",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       415},
      {"cross-origin POST", "POST", "/api/control", R"({"name": "DSOSetTimeBase", "args": [0, 12]})",
       with({{"Origin", "http://evil.example"}}), 403},
      {"opaque origin", "POST", "/api/control", R"({"name": "DSOSetTimeBase", "args": [0, 12]})",
       with({{"Origin", "null"}}), 403},
      {"cross-site fetch", "POST", "/api/control", R"({"name": "DSOSetTimeBase", "args": [0, 12]})",
       with({{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"rebound host name", "POST", "/api/control", R"({"name": "DSOSetTimeBase", "args": [0, 12]})",
       with({{"Host", "evil.example:8080"}}), 403},
      {"rebound host name, read", "GET", "/api/screen.bmp", "", {{"Host", "evil.example"}}, 403},
      {"a control by GET", "GET", "/api/control", "", {}, 405},
      {"a read by POST", "POST", "/api/meter", "{}", json_type, 405},
      {"frequency as text", "POST", "/api/generator/frequency", R"({"hz": "1000"})", json_type, 400},
      {"frequency 0", "POST", "/api/generator/frequency", R"({"hz": 0})", json_type, 400},
      {"frequency too high", "POST", "/api/generator/frequency", R"({"hz": 2.5e8})", json_type, 400},
      {"frequency missing", "POST", "/api/generator/frequency", R"({})", json_type, 400},
      {"no samples", "POST", "/api/generator/waveform", R"({"samples": []})", json_type, 400},
      {"a sample over 16 bits", "POST", "/api/generator/waveform", R"({"samples": [1, 65536]})", json_type,
       400},
      {"a negative sample", "POST", "/api/generator/waveform", R"({"samples": [-1]})", json_type, 400},
      {"65536 samples", "POST", "/api/generator/waveform", R"({"samples": )" + many + "}", json_type, 400},
      {"a file path", "GET", "/etc/passwd", "", {}, 404},
      {"a path out of the page", "GET", "/../tools/quorvin/web/panel.js", "", {}, 404},
      {"a page file by another name", "GET", "/index.html", "", {}, 404},
  };
}

TEST_F(ServeTest, RefusedRequestsSendNothingToTheInstrument) {
  {
    auto untouched = Start(kNoToken, "untouched.state");  // a server that is asked nothing
    ASSERT_EQ(untouched->Stop(), 0);
  }
  auto server = Start(kNoToken);  // a rebound host name matters where no token is asked for
  auto client = Client(*server);
  for (const Refused& request : RefusedRequests()) {
    SCOPED_TRACE(request.what);
    const auto result = std::string(request.method) == "GET"
                            ? client->Get(request.path, request.headers)
                            : client->Post(request.path, request.headers, request.body,
                                           request.headers.count("Content-Type")
                                               ? request.headers.find("Content-Type")->second
                                               : std::string("application/json"));
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result->status, request.status) << result->body;
    const json body = Body(result);
    EXPECT_TRUE(body.is_object() && body["error"].is_string()) << result->body;
  }
  // A body over the server's limit is refused on its length alone, before it is read.
  const std::string answer =
      Exchange(server->port(),
               "POST /api/generator/waveform HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Content-Type: application/json\r\nContent-Length: 2097152\r\nConnection: close\r\n\r\n{");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
  EXPECT_NE(answer.find(R"({"error":)"), std::string::npos) << answer;
  // A body in chunks has no length to check first: refused before any of it is read.
  const std::string chunked = Exchange(server->port(),
                                       "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                                       "Connection: close\r\n\r\n2b\r\n"
                                       R"({"name": "DSOSetTimeBase", "args": [0, 12]})"
                                       "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.substr(0, 12), "HTTP/1.1 411") << chunked;
  ASSERT_EQ(server->Stop(), 0);
  EXPECT_EQ(ReadWhole(State()), ReadWhole(State("untouched.state")));
}

// ---- Tokens ----------------------------------------------------------------------------------------------

TEST_F(ServeTest, RefusedTokenOptions) {
  const std::string bad = (folder_ / "bad.token").string(), missing = (folder_ / "missing.token").string();
  std::ofstream(bad) << "bad token!bad token!\n";
  fs::permissions(bad, fs::perms::owner_read | fs::perms::owner_write);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--listen", "127.0.0.2:0", "--no-token"},
        {"--listen", "0.0.0.0:0", "--no-token"},
        {"--listen", "127.0.0.1:0", "--token", "a-token-on-the-command-line"},
        {"--listen", "127.0.0.1:0", "--token-file", bad},
        {"--listen", "127.0.0.1:0", "--token-file", missing},
        {"--listen", "localhost"},
        {"--listen", "127.0.0.1:65536"}}) {
    ServerProcess server(Join({"--sim", "serve"}, options));
    SCOPED_TRACE(options.back());
    EXPECT_FALSE(server.serving()) << server.first_line();
    EXPECT_EQ(server.Wait(), 2);
  }
  ServerProcess shown(
      {"--sim", "serve", "--listen", "127.0.0.1:0", "--token", "a-token-on-the-command-line"});
  EXPECT_NE(shown.Errors().find("--token-file"), std::string::npos);
}

// The token never travels in a URL or a cookie: the printed URL carries a one-time code, the page's files
// need nothing, and every other request carries the token as a bearer (the scheme's name in any case).
TEST_F(ServeTest, EveryRequestCarriesTheTokenOnLoopbackToo) {
  auto server = Start();
  ASSERT_EQ(server->host(), "127.0.0.1");
  const std::string token = server->token();
  ASSERT_EQ(token.size(), 32u) << server->first_line();
  EXPECT_EQ(server->first_line().find(token), std::string::npos) << "the printed URL shows the token";
  HttpClient client(server->host(), server->port());

  const std::string change = R"({"name": "DSOSetTimeBase", "args": [0, 12]})";
  for (const char* page : {"/", "/panel.js", "/panel.css"}) {
    auto answer = client.Get(page);
    EXPECT_EQ(answer->status, 200) << page;  // they hold no secret
    EXPECT_FALSE(answer->has_header("Set-Cookie")) << page;
  }
  auto refused = client.Get("/api/info");
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->get_header_value("WWW-Authenticate"), "Bearer realm=\"quorvin serve\"");
  EXPECT_EQ(client.Post("/api/control", change, "application/json")->status, 401);
  for (const char* path : {"/api/info", "/metrics"}) {
    auto wrong = client.Get(path, {{"Authorization", "Bearer wrong-token-wrong-token"}});
    EXPECT_EQ(wrong->status, 401) << path;
    EXPECT_EQ(wrong->get_header_value("WWW-Authenticate"),
              "Bearer realm=\"quorvin serve\", error=\"invalid_token\"")
        << path;
  }
  // Neither a query nor a cookie carries it.
  EXPECT_EQ(client.Get("/api/info?token=" + token)->status, 401);
  EXPECT_EQ(client.Post("/api/control?token=" + token, change, "application/json")->status, 401);
  const std::string cookie = "quorvin-token-" + std::to_string(server->port()) + "=" + token;
  EXPECT_EQ(client.Get("/api/info", {{"Cookie", cookie}})->status, 401);
  for (const char* scheme : {"Bearer ", "bearer ", "BEARER  ", "bEaReR "})
    EXPECT_EQ(client.Get("/api/info", {{"Authorization", scheme + token}})->status, 200) << scheme;
  EXPECT_EQ(client.Get("/api/info", {{"Authorization", "Basic " + token}})->status, 401);

  // The printed code was exchanged by the harness, as the page exchanges it: it is void now.
  const auto exchange = [&](const std::string& code) {
    return client.Post("/api/token", json{{"code", code}}.dump(), "application/json");
  };
  ASSERT_FALSE(server->code().empty());
  EXPECT_EQ(exchange(server->code())->status, 403);
  EXPECT_EQ(exchange(token)->status, 403);  // nor is the token a code
  // A panel that is in asks for another one-time URL; it works once.
  const Headers bearer{{"Authorization", "Bearer " + token}};
  EXPECT_EQ(client.Post("/api/code", "{}", "application/json")->status, 401);
  auto made = client.Post("/api/code", bearer, "{}", "application/json");
  ASSERT_EQ(made->status, 200) << made->body;
  const json another = Body(made);
  const std::string url = another["url"];
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(server->port()) +
                     "/#code=" + another["code"].get<std::string>());
  auto first = exchange(another["code"]);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(Body(first)["token"], token);
  EXPECT_EQ(exchange(another["code"])->status, 403);
  EXPECT_EQ(client.Post("/api/control", bearer, change, "application/json")->status, 200);

  // The token is nowhere on the command line, which every account may read.
  std::ifstream in("/proc/" + std::to_string(server->pid()) + "/cmdline", std::ios::binary);
  std::string command_line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(command_line.empty());
  EXPECT_EQ(command_line.find(token), std::string::npos);
  ASSERT_EQ(server->Stop(), 0);
  EXPECT_EQ(Status()["time_div"], 12);  // the one change with the token, none of the refused ones
}

TEST_F(ServeTest, TokenFromAFileOrTheEnvironment) {
  const std::string file = (folder_ / "panel.token").string();
  std::ofstream(file) << "a-token-of-our-own\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const std::string change = R"({"name": "DSOSetTimeBase", "args": [0, 12]})";
  {
    auto server = Start({"--listen", "127.0.0.1:0", "--token-file", file});
    EXPECT_EQ(server->token(), "a-token-of-our-own");
    HttpClient client(server->host(), server->port());
    EXPECT_EQ(client.Post("/api/control", change, "application/json")->status, 401);
    EXPECT_EQ(client
                  .Post("/api/control", {{"Authorization", "Bearer a-token-of-our-own"}}, change,
                        "application/json")
                  ->status,
              200);
    ASSERT_EQ(server->Stop(), 0);
  }
  EXPECT_EQ(Status()["time_div"], 12);
  setenv("QUORVIN_TOKEN", "another-token-of-ours", 1);
  auto server = Start();
  unsetenv("QUORVIN_TOKEN");
  EXPECT_EQ(server->token(), "another-token-of-ours");
  EXPECT_EQ(Client(*server)->Get("/api/info")->status, 200);
  ASSERT_EQ(server->Stop(), 0);
}

TEST_F(ServeTest, NoTokenOnLoopbackWarns) {
  auto server = Start(kNoToken);
  EXPECT_TRUE(server->token().empty()) << server->first_line();
  EXPECT_EQ(Client(*server)->Get("/api/info")->status, 200);
  ASSERT_EQ(server->Stop(), 0);
  EXPECT_NE(server->Errors().find("every account on this machine can drive the instrument"),
            std::string::npos);
}

// ---- Several clients -------------------------------------------------------------------------------------

TEST_F(ServeTest, StalledClientsDoNotHoldTheInstrument) {
  auto server = Start();
  // Clients that stall: half a request each, and event streams that are never read.
  std::vector<int> sockets;
  for (int i = 0; i < 6; ++i) {
    const int fd = Connect(server->port());
    ASSERT_GE(fd, 0);
    const std::string bearer = "Authorization: Bearer " + server->token() + "\r\n";
    const std::string start = i % 2 == 0
                                  ? "GET /api/meter HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer
                                  : "GET /api/meter/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer + "\r\n";
    ASSERT_EQ(send(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    sockets.push_back(fd);
  }
  // Meanwhile four panels watch at once.
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> panels;
  for (int i = 0; i < 4; ++i) {
    panels.emplace_back([&] {
      auto client = Client(*server);
      for (int k = 0; k < 10; ++k) {
        for (const char* path : {"/api/screen.png", "/api/meter", "/api/screen.bmp"}) {
          auto result = client->Get(path);
          (result && result->status == 200 ? answered : failed)++;
        }
      }
    });
  }
  for (std::thread& panel : panels) panel.join();
  EXPECT_EQ(answered, 120);
  EXPECT_EQ(failed, 0);
  for (int fd : sockets) close(fd);
  EXPECT_EQ(server->Stop(), 0) << server->Errors();
}

// At most eight event streams, and no client can hold them all: a new one takes the place of the oldest,
// which is told so and ended (its page connects again by itself).
TEST_F(ServeTest, EventStreamsAreFewAndANewOneTakesTheOldestsPlace) {
  auto server = Start();
  // Eight streams that are never read: each has its answer's head.
  std::vector<int> streams;
  for (int i = 0; i < 8; ++i) {
    const int fd = Connect(server->port());
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET /api/meter/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server->token() +
        "\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char head[12] = {};
    ASSERT_EQ(recv(fd, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 200");
    streams.push_back(fd);
  }
  auto client = Client(*server);
  // The ninth is served (the test reads its head only, and would otherwise wait for its end)...
  EXPECT_EQ(client->Get("/api/meter/stream", [](const char*, std::size_t) { return false; })->status, 200);
  // ... and the first is told it was replaced, then ended.
  timeval wait{kPatience, 0};
  setsockopt(streams[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string rest;
  char buffer[4096];
  for (ssize_t got; (got = recv(streams[0], buffer, sizeof buffer, 0)) > 0;)
    rest.append(buffer, static_cast<std::size_t>(got));
  EXPECT_NE(rest.find("event: replaced"), std::string::npos) << rest;
  EXPECT_NE(rest.find("\r\n0\r\n\r\n"), std::string::npos) << rest;  // the last chunk
  EXPECT_EQ(client->Get("/api/meter")->status, 200);                 // the rest of the panel goes on
  for (int fd : streams) close(fd);
  EXPECT_EQ(server->Stop(), 0) << server->Errors();
}

// POST /api/call answers with the library's own result, failures included, and keeps what the panel's routes
// keep: the state after an acknowledged change, the settings, the plan.
TEST_F(ServeTest, RawCallsAnswerTheLibrarysResult) {
  auto server = Start();
  auto client = Client(*server);
  const auto call = [&](const std::string& query, const json& body) {
    auto result = client->Post("/api/call" + query, body.dump(), "application/json");
    EXPECT_TRUE(result && result->status == 200) << (result ? result->body : "no answer");
    return Body(result);
  };
  struct Case {
    const char* query;
    json body;
    int result;
  };
  const Case cases[] = {
      {"", {{"name", "DSOSetTimeBase"}, {"args", {0, 12}}}, 0},
      {"", {{"name", "ZRSetETSUpdate"}, {"args", {1}}}, 1},  // acknowledged with 1
      {"", {{"name", "ZRUSBCheckConnect"}}, 0},
      {"?slot=3", {{"name", "ZRUSBCheckConnect"}}, 1},  // no instrument there: the library says so, no 502
      {"?slot=3", {{"name", "DMMGetInfo"}, {"fill", 255}}, 1},
      {"?slot=3", {{"name", "DSOSetVOLTDIV"}, {"args", {1, 5}}}, 1},
      {"?slot=3", {{"name", "ZRGetFunction"}}, -1},
  };
  for (const Case& item : cases)
    EXPECT_EQ(call(item.query, item.body)["result"], item.result) << item.query << " " << item.body.dump();

  const json meter = call("", {{"name", "DMMGetInfo"}, {"fill", 255}});
  EXPECT_EQ(meter["result"], 0);
  EXPECT_EQ(meter["out"][0].get<std::string>().size(), 2 * sizeof(DmmInfo));
  const json tdc = call("", {{"name", "ZRReadTDC"}});
  EXPECT_EQ(tdc["out"].size(), 2u);
  const json plan = call("", {{"name", "DDSSetFrequency"}, {"hz", 1000}});
  EXPECT_EQ(plan, json({{"name", "DDSSetFrequency"}, {"result", 0}, {"points", 2083}, {"cycles", 1}}));
  const json screen = call("", {{"name", "ZRScreenShoot"}});
  ASSERT_TRUE(screen["data"].is_string());
  EXPECT_EQ(screen["data"].get<std::string>().size(), 2u * QUORVIN_SCREENSHOT_FILE_SIZE);
  EXPECT_EQ(screen["data"].get<std::string>().substr(0, 4), "424d");  // "BM"
  const json empty = call("?slot=3", {{"name", "ZRScreenShoot"}});
  EXPECT_EQ(empty["result"], 1);
  EXPECT_EQ(empty["data"], nullptr);

  const json settings = Body(client->Get("/api/settings"));
  EXPECT_EQ(settings["frequency"]["points"], 2083);
  EXPECT_NE(settings["controls"].dump().find(R"({"args":[0,12],"name":"DSOSetTimeBase"})"), std::string::npos)
      << settings.dump();
  // The virtual instrument's hooks are not offered with --sim-state.
  auto hooks = client->Post("/api/virtual", R"({"call": "VirtualReset", "args": [1]})", "application/json");
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->status, 403);
  EXPECT_EQ(server->Stop(), 0);
  EXPECT_EQ(Status()["time_div"], 12);
}

}  // namespace
