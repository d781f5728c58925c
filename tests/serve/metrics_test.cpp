// GET /metrics: the text format's writer in-process (escaping, values, histograms), and the endpoint end to
// end against `quorvin --sim serve` (the token, what the counters count, what a scrape costs the instrument,
// the event streams sharing the meter's poller). The answers are read back with a parser of the text format
// written here from the format's rules, not from the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_process.h"
#include "tools/quorvin/serve/metrics.h"

namespace {

namespace metrics = tool::serve::metrics;

// ---- A reader of the text format -------------------------------------------------------------------------

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Parsed {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types, helps;
  std::string error;  // the first line it could not read, "" when none

  // The samples named `name` whose labels include `with`.
  std::vector<Sample> Find(const std::string& name,
                           const std::map<std::string, std::string>& with = {}) const {
    std::vector<Sample> found;
    for (const Sample& sample : samples) {
      if (sample.name != name) continue;
      bool all = true;
      for (const auto& [key, value] : with) {
        const auto label = sample.labels.find(key);
        all = all && label != sample.labels.end() && label->second == value;
      }
      if (all) found.push_back(sample);
    }
    return found;
  }
  // The one sample named `name` with `with`, or nullopt (none, or several).
  std::optional<double> Value(const std::string& name,
                              const std::map<std::string, std::string>& with = {}) const {
    const std::vector<Sample> found = Find(name, with);
    if (found.size() != 1) return std::nullopt;
    return found[0].value;
  }
  double Sum(const std::string& name, const std::map<std::string, std::string>& with = {}) const {
    double sum = 0;
    for (const Sample& sample : Find(name, with)) sum += sample.value;
    return sum;
  }
};

double ParseNumber(const std::string& text, bool& ok) {
  ok = true;
  if (text == "+Inf") return INFINITY;
  if (text == "-Inf") return -INFINITY;
  if (text == "NaN") return NAN;
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    ok = false;
  }
  ok = ok && used == text.size();
  return value;
}

Parsed Parse(const std::string& text) {
  Parsed parsed;
  std::size_t at = 0;
  while (at < text.size() && parsed.error.empty()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      parsed.error = "no line feed after the last line";
      break;
    }
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      const std::size_t space = line.find(' ', 7);
      const std::string name = line.substr(7, space - 7);
      (line[2] == 'H' ? parsed.helps : parsed.types)[name] =
          space == std::string::npos ? "" : line.substr(space + 1);
      continue;
    }
    Sample sample;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') sample.name += line[i++];
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const std::size_t equals = line.find("=\"", i);
        if (equals == std::string::npos) break;
        const std::string key = line.substr(i, equals - i);
        std::string value;
        i = equals + 2;
        for (; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] != '\\') {
            value += line[i];
            continue;
          }
          const char next = i + 1 < line.size() ? line[++i] : '?';
          value += next == 'n' ? '\n' : next;  // \\ and \" stand for themselves
        }
        ++i;  // the closing quote
        sample.labels[key] = value;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) {
        parsed.error = line;
        break;
      }
      ++i;  // '}'
    }
    if (i >= line.size() || line[i] != ' ') {
      parsed.error = line;
      break;
    }
    bool ok = false;
    sample.value = ParseNumber(line.substr(i + 1), ok);
    if (!ok) parsed.error = line;
    parsed.samples.push_back(sample);
  }
  return parsed;
}

// ---- The writer ------------------------------------------------------------------------------------------

TEST(MetricsText, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string raw, label, help;
  };
  const Case cases[] = {
      {"QVS-2407-0000", "QVS-2407-0000", "QVS-2407-0000"},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {R"(a "quoted" serial)", R"(a \"quoted\" serial)", R"(a "quoted" serial)"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)", "\\\\\"\\n"},
      {"Ω µ", "Ω µ", "Ω µ"},  // UTF-8 as it is
      {"", "", ""},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(metrics::EscapeLabel(item.raw), item.label) << item.raw;
    EXPECT_EQ(metrics::EscapeHelp(item.raw), item.help) << item.raw;
  }
}

// Label values are UTF-8 whatever the instrument's text fields hold: a byte that starts no well-formed
// sequence becomes U+FFFD, so that one odd serial cannot make a scraper refuse the whole scrape.
TEST(MetricsText, LabelValuesAreUtf8) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string raw, label;
  };
  const Case cases[] = {
      {"a stray byte", "QVS\xFF-1", "QVS" + kReplacement + "-1"},
      {"a lone continuation byte", "\x80", kReplacement},
      {"a sequence cut short", "ab\xC3", "ab" + kReplacement},
      {"an overlong slash", "\xC0\xAF", kReplacement + kReplacement},
      {"an overlong three-byte form", "\xE0\x80\xAF", kReplacement + kReplacement + kReplacement},
      {"a surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"four bytes, well formed", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a quote after a bad byte", "\xFF\"", kReplacement + "\\\""},
  };
  for (const Case& item : cases) EXPECT_EQ(metrics::EscapeLabel(item.raw), item.label) << item.what;
}

TEST(MetricsText, ValuesReadBackExactly) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},           {3, "3"},           {-2, "-2"},          {1e14, "100000000000000"},
      {0.0001, "0.0001"}, {1e-5, "1e-05"},    {1.651, "1.651"},    {1000.1600640256102, "1000.1600640256102"},
      {1e20, "1e+20"},    {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"}};
  for (const Case& item : cases) {
    EXPECT_EQ(metrics::FormatValue(item.value), item.text);
    bool ok = false;
    const double back = ParseNumber(metrics::FormatValue(item.value), ok);
    EXPECT_TRUE(ok);
    if (!std::isnan(item.value)) {
      EXPECT_EQ(back, item.value) << item.text;
    }
  }
  // Every double reads back as itself, however many digits it needs.
  for (double value : {0.1 + 0.2, 1.0 / 3, 6.02214076e23, 2.2250738585072014e-308, 1.7976931348623157e308}) {
    bool ok = false;
    EXPECT_EQ(ParseNumber(metrics::FormatValue(value), ok), value);
  }
}

// Buckets are cumulative, in order of their bounds, end with +Inf equal to the count; an observation on a
// bound counts in that bound's bucket (le is "at most").
TEST(MetricsText, HistogramBucketsAreCumulative) {
  metrics::Histogram histogram;
  const std::vector<double> observed = {0.00005, 0.0001, 0.0003, 0.003, 0.003, 0.7, 12, 1e9};
  for (double seconds : observed) histogram.Observe(seconds);
  metrics::Exposition out;
  out.Family("x_seconds", "histogram", "test");
  histogram.Write(out, "x_seconds", {{"export", "DMMGetInfo"}});
  const Parsed parsed = Parse(out.text());
  ASSERT_EQ(parsed.error, "") << out.text();
  const std::vector<Sample> buckets = parsed.Find("x_seconds_bucket", {{"export", "DMMGetInfo"}});
  ASSERT_EQ(buckets.size(), metrics::kCallBuckets.size() + 1);
  double previous_bound = -INFINITY, previous_count = 0;
  for (const Sample& bucket : buckets) {
    bool ok = false;
    const double bound = ParseNumber(bucket.labels.at("le"), ok);
    ASSERT_TRUE(ok) << bucket.labels.at("le");
    EXPECT_GT(bound, previous_bound);
    EXPECT_GE(bucket.value, previous_count);
    double expected = 0;
    for (double seconds : observed) expected += seconds <= bound ? 1 : 0;
    EXPECT_EQ(bucket.value, expected) << "le=" << bucket.labels.at("le");
    previous_bound = bound;
    previous_count = bucket.value;
  }
  EXPECT_EQ(buckets.back().labels.at("le"), "+Inf");
  EXPECT_EQ(parsed.Value("x_seconds_count", {{"export", "DMMGetInfo"}}), observed.size());
  double sum = 0;
  for (double seconds : observed) sum += seconds;
  EXPECT_DOUBLE_EQ(*parsed.Value("x_seconds_sum", {{"export", "DMMGetInfo"}}), sum);
}

// A whole scrape: every family typed, hostile text in the labels read back as it was, overload without a
// value, and nothing for what is unknown.
TEST(MetricsText, RenderedScrapeReadsBack) {
  metrics::Scrape scrape;
  metrics::InstrumentFigures reading;
  reading.slot = 0;
  reading.up = true;
  reading.serial = "QVS \"1\"\\\nnext";
  reading.model = "QUORVIN-SIM";
  reading.meter = metrics::InstrumentFigures::Meter{"voltage", "volts", "dc", "auto", 1.651};
  reading.reading_age_seconds = 0.25;
  metrics::InstrumentFigures overload = reading;
  overload.slot = 3;
  overload.serial = "QVS-3";
  overload.meter->value.reset();
  metrics::InstrumentFigures down;
  down.slot = 7;
  scrape.instruments = {reading, overload, down};
  scrape.slots[0].frequency_hz = 1000.16;
  scrape.slots[0].output_on = true;
  scrape.slots[3].screen_captures = 2;
  scrape.calls["DMMGetInfo"].ok = 5;
  scrape.calls["DMMGetInfo"].failed = 1;
  scrape.calls["DMMGetInfo"].duration.Observe(0.001);
  scrape.process.open_fds = 9;
  scrape.version = "1.2.3.4";
  scrape.call_interface = 1;
  metrics::ServerFigures server;
  server.Answered("/api/meter", 200);
  server.Answered("/api/meter", 200);
  server.Answered("other", 401);
  server.Refused("no_token");
  server.Evicted("guest");
  server.SetConnections(3, 1);
  metrics::ProtocolFigures& scpi = server.Protocol("socket");
  EXPECT_EQ(&scpi, &server.Protocol("socket"));  // one per protocol, made once
  scpi.Opened();
  scpi.Command();
  scpi.Error(-113);
  scpi.Error(-113);
  scrape.server = server.Read();
  const std::string text = metrics::Render(scrape);
  const Parsed parsed = Parse(text);
  ASSERT_EQ(parsed.error, "") << text;

  const char* const families[][2] = {{"quorvin_build_info", "gauge"},
                                     {"quorvin_instrument_up", "gauge"},
                                     {"quorvin_meter_volts", "gauge"},
                                     {"quorvin_meter_amperes", "gauge"},
                                     {"quorvin_meter_ohms", "gauge"},
                                     {"quorvin_meter_farads", "gauge"},
                                     {"quorvin_meter_overload", "gauge"},
                                     {"quorvin_meter_info", "gauge"},
                                     {"quorvin_meter_reading_age_seconds", "gauge"},
                                     {"quorvin_http_requests_total", "counter"},
                                     {"quorvin_http_refusals_total", "counter"},
                                     {"quorvin_http_connections", "gauge"},
                                     {"quorvin_http_evictions_total", "counter"},
                                     {"quorvin_meter_streams", "gauge"},
                                     {"quorvin_scpi_connections_total", "counter"},
                                     {"quorvin_scpi_connections", "gauge"},
                                     {"quorvin_scpi_commands_total", "counter"},
                                     {"quorvin_scpi_errors_total", "counter"},
                                     {"quorvin_generator_frequency_hertz", "gauge"},
                                     {"quorvin_generator_output_on", "gauge"},
                                     {"quorvin_screen_captures_total", "counter"},
                                     {"quorvin_calls_total", "counter"},
                                     {"quorvin_call_duration_seconds", "histogram"},
                                     {"process_open_fds", "gauge"}};
  for (const auto& [name, type] : families) {
    EXPECT_EQ(parsed.types.count(name) ? parsed.types.at(name) : "", type) << name;
    EXPECT_FALSE(parsed.helps.count(name) == 0 || parsed.helps.at(name).empty()) << name;
  }
  for (const Sample& sample : parsed.samples) {
    std::string family = sample.name;
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      if (!parsed.types.count(family) && family.size() > std::strlen(suffix) &&
          family.compare(family.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
        family.erase(family.size() - std::strlen(suffix));
    EXPECT_TRUE(parsed.types.count(family)) << sample.name << " has no # TYPE";
  }
  EXPECT_EQ(parsed.Value("quorvin_instrument_up", {{"slot", "0"}, {"serial", reading.serial}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_instrument_up", {{"slot", "7"}, {"serial", ""}}), 0);
  EXPECT_TRUE(parsed.Find("quorvin_meter_value").empty());  // one family per unit, none of mixed units
  EXPECT_EQ(parsed.Value("quorvin_meter_volts", {{"slot", "0"}, {"coupling", "dc"}}), 1.651);
  EXPECT_TRUE(parsed.Find("quorvin_meter_volts", {{"slot", "3"}}).empty());
  EXPECT_TRUE(parsed.Find("quorvin_meter_ohms").empty());
  EXPECT_EQ(parsed.Value("quorvin_meter_info", {{"slot", "0"}, {"function", "voltage"}, {"range", "auto"}}),
            1);
  EXPECT_EQ(parsed.Value("quorvin_meter_reading_age_seconds", {{"slot", "0"}}), 0.25);
  EXPECT_EQ(parsed.Value("quorvin_build_info", {{"version", "1.2.3.4"}, {"call_interface", "1"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_http_requests_total", {{"route", "/api/meter"}, {"status", "200"}}), 2);
  EXPECT_EQ(parsed.Value("quorvin_http_requests_total", {{"route", "other"}, {"status", "401"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_http_refusals_total", {{"reason", "no_token"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_http_connections", {{"kind", "guest"}}), 3);
  EXPECT_EQ(parsed.Value("quorvin_http_connections", {{"kind", "owner"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_http_evictions_total", {{"kind", "guest"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_scpi_connections", {{"protocol", "socket"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_scpi_commands_total", {{"protocol", "socket"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_scpi_errors_total", {{"protocol", "socket"}, {"code", "-113"}}), 2);
  EXPECT_EQ(parsed.Value("quorvin_meter_overload", {{"slot", "3"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_meter_overload", {{"slot", "0"}}), 0);
  EXPECT_TRUE(parsed.Find("quorvin_meter_overload", {{"slot", "7"}}).empty());
  EXPECT_EQ(parsed.Value("quorvin_generator_frequency_hertz", {{"slot", "0"}}), 1000.16);
  EXPECT_EQ(parsed.Value("quorvin_generator_output_on", {{"slot", "0"}}), 1);
  EXPECT_TRUE(parsed.Find("quorvin_generator_frequency_hertz", {{"slot", "3"}}).empty());
  EXPECT_EQ(parsed.Value("quorvin_screen_captures_total", {{"slot", "3"}}), 2);
  EXPECT_EQ(parsed.Value("quorvin_calls_total", {{"export", "DMMGetInfo"}, {"result", "ok"}}), 5);
  EXPECT_EQ(parsed.Value("quorvin_calls_total", {{"export", "DMMGetInfo"}, {"result", "failed"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_call_duration_seconds_count", {{"export", "DMMGetInfo"}}), 1);
  EXPECT_TRUE(parsed.Find("process_start_time_seconds").empty());  // not given: not written
}

// ---- The endpoint ----------------------------------------------------------------------------------------

constexpr int kPatience = 120;  // a guard against a hang, not a measure

std::unique_ptr<HttpClient> Client(const ServerProcess& server, const std::string& token) {
  auto client = std::make_unique<HttpClient>(server.host(), server.port());
  client->set_read_timeout(kPatience, 0);
  if (!token.empty()) client->set_default_headers({{"Authorization", "Bearer " + token}});
  return client;
}

Parsed Scrape(HttpClient& client) {
  const HttpResult result = client.Get("/metrics");
  if (!result) return Parsed{{}, {}, {}, "no answer: " + result.error};
  if (result->status != 200) return Parsed{{}, {}, {}, "status " + std::to_string(result->status)};
  return Parse(result->body);
}

// Scrapes until `ready` holds (the poller has read what the test waits for), within a bound.
Parsed ScrapeUntil(HttpClient& client, const std::function<bool(const Parsed&)>& ready) {
  Parsed parsed;
  for (int attempt = 0; attempt < 600; ++attempt) {
    parsed = Scrape(client);
    if (parsed.error.empty() && ready(parsed)) return parsed;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return parsed;
}

TEST(MetricsEndpoint, TheTokenIsAskedAsForTheApi) {
  ServerProcess server({"--sim", "serve", "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(server.serving()) << server.Errors();
  struct Case {
    const char* what;
    std::string token;
    int status;
  };
  const Case cases[] = {
      {"none", "", 401}, {"wrong", "wrong-token-wrong-token", 401}, {"right", server.token(), 200}};
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    auto client = Client(server, item.token);
    const HttpResult result = client->Get("/metrics");
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result->status, item.status);
    if (item.status == 401) {
      EXPECT_EQ(result->get_header_value("WWW-Authenticate").rfind("Bearer", 0), 0u);
      // A wrong token is told so, as RFC 6750 asks; no token at all is only told how to authenticate.
      EXPECT_EQ(result->get_header_value("WWW-Authenticate").find("invalid_token") != std::string::npos,
                !item.token.empty());
    }
    if (item.status == 200) {
      EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_EQ(Parse(result->body).error, "");
    } else {
      EXPECT_EQ(result->body.find("quorvin_"), std::string::npos);
    }
  }
  // HEAD as for every GET; any other method is refused.
  auto client = Client(server, server.token());
  EXPECT_EQ(client->Head("/metrics")->status, 200);
  EXPECT_EQ(client->Post("/metrics", "{}", "application/json")->status, 405);
  EXPECT_EQ(server.Stop(), 0);

  ServerProcess open({"--sim", "serve", "--listen", "127.0.0.1:0", "--no-token"});
  ASSERT_TRUE(open.serving()) << open.Errors();
  EXPECT_EQ(Client(open, "")->Get("/metrics")->status, 200);
  EXPECT_EQ(open.Stop(), 0);
}

TEST(MetricsEndpoint, RefusedMeterIntervals) {
  for (const char* interval : {"0", "0.01", "-1", "3601", "1e9", "nan", "inf", "abc", ""}) {
    ServerProcess server({"--sim", "serve", "--listen", "127.0.0.1:0", "--meter-interval", interval});
    SCOPED_TRACE(interval);
    EXPECT_FALSE(server.serving()) << server.first_line();
    EXPECT_EQ(server.Wait(), 2);
    EXPECT_NE(server.Errors().find("--meter-interval"), std::string::npos);
  }
}

// The instruments the device library lists, their meters in SI units, and what the server did: calls by
// export and result, the frequency that plays, the output, the captures; the process's own figures.
TEST(MetricsEndpoint, FiguresFollowWhatTheServerDid) {
  ServerProcess server({"--sim", "--sim-slots", "0,3", "serve", "--listen", "127.0.0.1:0", "--meter-interval",
                        "0.1", "--scpi", "0"});
  ASSERT_TRUE(server.serving()) << server.Errors();
  auto client = Client(server, server.token());
  // A SCPI client without the token: *IDN? answered, the next command refused (-203) until it sends it.
  std::smatch scpi;
  const std::string scpi_line = server.NextLine();
  ASSERT_TRUE(std::regex_search(scpi_line, scpi, std::regex(R"(::(\d+)::SOCKET)"))) << scpi_line;
  {
    const int fd = Connect(std::stoi(scpi[1]));
    ASSERT_GE(fd, 0);
    const std::string commands = "*IDN?\nMEAS:VOLT:DC?\n*IDN?\n";
    send(fd, commands.data(), commands.size(), MSG_NOSIGNAL);
    std::string answers;
    char buffer[512];
    while (std::count(answers.begin(), answers.end(), '\n') < 2) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(got, 0);
      answers.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
  }
  auto post = [&](const char* path, const std::string& body) {
    const HttpResult result = client->Post(path, body, "application/json");
    return result ? result->status : 0;
  };
  ASSERT_EQ(post("/api/control?slot=3", R"({"name": "DMMSetMeasureMode", "args": [1]})"), 200);  // current
  ASSERT_EQ(post("/api/generator/frequency", R"({"hz": 1000})"), 200);
  ASSERT_EQ(post("/api/control", R"({"name": "DDSSetPowerOn", "args": [1]})"), 200);
  ASSERT_EQ(client->Get("/api/screen.bmp?slot=3")->status, 200);
  ASSERT_EQ(post("/api/call", R"({"name": "ZRReadTDC"})"), 200);  // a raw call, as quorvin.connect makes

  Parsed parsed = ScrapeUntil(client.operator*(), [](const Parsed& p) {
    return p.Find("quorvin_meter_amperes", {{"slot", "3"}, {"quantity", "current"}}).size() == 1 &&
           p.Find("quorvin_meter_volts", {{"slot", "0"}}).size() == 1;
  });
  ASSERT_EQ(parsed.error, "");
  const auto instruments = parsed.Find("quorvin_instrument_up");
  ASSERT_EQ(instruments.size(), 2u);
  for (const Sample& up : instruments) {
    EXPECT_EQ(up.value, 1);
    EXPECT_EQ(up.labels.at("model"), "QUORVIN-SIM");
    EXPECT_FALSE(up.labels.at("serial").empty());
  }
  EXPECT_NE(instruments[0].labels.at("serial"), instruments[1].labels.at("serial"));
  const Sample volts = parsed.Find("quorvin_meter_volts", {{"slot", "0"}})[0];
  EXPECT_EQ(volts.labels.at("coupling"), "dc");
  EXPECT_EQ(volts.labels.at("serial"), instruments[0].labels.at("serial"));
  EXPECT_GT(volts.value, 0.5);  // the virtual meter's input: about 1.65 V
  EXPECT_LT(volts.value, 5);
  const Sample amperes = parsed.Find("quorvin_meter_amperes", {{"slot", "3"}})[0];
  EXPECT_NEAR(amperes.value, 0.0234, 0.002);  // tens of milliamperes, in amperes
  EXPECT_TRUE(parsed.Find("quorvin_meter_volts", {{"slot", "3"}}).empty());
  EXPECT_EQ(parsed.Value("quorvin_meter_overload", {{"slot", "3"}}), 0);
  // What the meter measures, and how fresh its reading is.
  EXPECT_EQ(parsed.Value("quorvin_meter_info", {{"slot", "3"}, {"function", "current"}}), 1);
  EXPECT_EQ(parsed.Find("quorvin_meter_info", {{"slot", "0"}, {"function", "voltage"}}).size(), 1u);
  EXPECT_GE(parsed.Value("quorvin_meter_reading_age_seconds", {{"slot", "0"}}).value_or(-1), 0);
  EXPECT_LT(parsed.Value("quorvin_meter_reading_age_seconds", {{"slot", "0"}}).value_or(1e9), 60);
  // The server's own: the requests above by route and status, none refused, one owner connection at least.
  EXPECT_EQ(
      parsed.Value("quorvin_http_requests_total", {{"route", "/api/generator/frequency"}, {"status", "200"}}),
      1);
  EXPECT_EQ(parsed.Value("quorvin_http_requests_total", {{"route", "/api/screen.bmp"}, {"status", "200"}}),
            1);
  EXPECT_GE(parsed.Value("quorvin_http_connections", {{"kind", "owner"}}).value_or(0), 1);
  EXPECT_EQ(parsed.Find("quorvin_build_info").size(), 1u);
  EXPECT_EQ(parsed.Value("quorvin_scpi_connections_total", {{"protocol", "socket"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_scpi_commands_total", {{"protocol", "socket"}}), 3);
  EXPECT_EQ(parsed.Value("quorvin_scpi_errors_total", {{"protocol", "socket"}, {"code", "-203"}}), 1);

  EXPECT_NEAR(*parsed.Value("quorvin_generator_frequency_hertz", {{"slot", "0"}}), 1e8 / 48 / 2083, 1e-9);
  EXPECT_EQ(parsed.Value("quorvin_generator_output_on", {{"slot", "0"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_screen_captures_total", {{"slot", "3"}}), 1);
  EXPECT_TRUE(parsed.Find("quorvin_screen_captures_total", {{"slot", "0"}}).empty());
  for (const char* name :
       {"DMMSetMeasureMode", "DDSSetFrequency", "DDSSetPowerOn", "ZRScreenShoot", "ZRReadTDC"}) {
    EXPECT_EQ(parsed.Value("quorvin_calls_total", {{"export", name}, {"result", "ok"}}), 1) << name;
    EXPECT_EQ(parsed.Value("quorvin_call_duration_seconds_count", {{"export", name}}), 1) << name;
  }
  // A call the instrument refuses counts as failed: the meter switched off flags no function.
  ASSERT_EQ(post("/api/control", R"({"name": "DMMOpenDMM", "args": [0]})"), 200);
  ASSERT_EQ(client->Get("/api/meter")->status, 502);
  parsed = ScrapeUntil(*client, [](const Parsed& p) {
    return p.Find("quorvin_meter_volts", {{"slot", "0"}}).empty();
  });
  EXPECT_GE(parsed.Sum("quorvin_calls_total", {{"export", "DMMGetInfo"}, {"result", "failed"}}), 1);
  EXPECT_EQ(parsed.Value("quorvin_instrument_up", {{"slot", "0"}}), 1);  // on, with its meter off
  for (const Sample& count : parsed.Find("quorvin_call_duration_seconds_count")) {
    const std::string& name = count.labels.at("export");
    EXPECT_EQ(count.value, parsed.Sum("quorvin_calls_total", {{"export", name}})) << name;
    EXPECT_EQ(parsed.Value("quorvin_call_duration_seconds_bucket", {{"export", name}, {"le", "+Inf"}}),
              count.value);
  }

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(parsed.Value("process_start_time_seconds"));
  EXPECT_LE(*parsed.Value("process_start_time_seconds"), now + 1);
  EXPECT_GT(*parsed.Value("process_start_time_seconds"), now - 600);
  EXPECT_GT(parsed.Value("process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GE(parsed.Value("process_open_fds").value_or(0), 3);
  EXPECT_GE(parsed.Value("process_cpu_seconds_total").value_or(-1), 0);
  EXPECT_EQ(server.Stop(), 0);
}

// A scrape reads what is held: with the meter read once an hour, scrape after scrape counts not one more
// library call (every call the server makes is counted).
TEST(MetricsEndpoint, AScrapeCallsNothing) {
  ServerProcess server(
      {"--sim", "--sim-slots", "0,5", "serve", "--listen", "127.0.0.1:0", "--meter-interval", "3600"});
  ASSERT_TRUE(server.serving()) << server.Errors();
  auto client = Client(server, server.token());
  const Parsed first =
      ScrapeUntil(*client, [](const Parsed& p) { return p.Find("quorvin_meter_volts").size() == 2; });
  ASSERT_EQ(first.error, "");
  const double calls = first.Sum("quorvin_calls_total");
  EXPECT_GT(calls, 0);
  std::vector<std::thread> scrapers;
  std::atomic<int> same{0};
  for (int i = 0; i < 4; ++i)
    scrapers.emplace_back([&] {
      auto own = Client(server, server.token());
      for (int k = 0; k < 25; ++k) same += Scrape(*own).Sum("quorvin_calls_total") == calls ? 1 : 0;
    });
  for (std::thread& scraper : scrapers) scraper.join();
  EXPECT_EQ(same, 100);
  EXPECT_EQ(Scrape(*client).Sum("quorvin_calls_total"), calls);
  EXPECT_EQ(server.Stop(), 0);
}

// Every event stream of a slot sends the poller's readings: three streams see the same readings, and the
// instrument is read once per reading they saw, not once per event sent.
TEST(MetricsEndpoint, EventStreamsShareThePoller) {
  ServerProcess server({"--sim", "serve", "--listen", "127.0.0.1:0", "--meter-interval", "0.2"});
  ASSERT_TRUE(server.serving()) << server.Errors();
  constexpr int kStreams = 3, kEvents = 6;
  // Each stream records the readings it gets once every stream has had one (they open one after another);
  // `seen` holds every reading any stream got.
  std::vector<std::vector<std::string>> recorded(kStreams);
  std::set<std::string> seen;
  std::mutex seen_mutex;
  std::atomic<int> started{0};
  std::vector<std::thread> streams;
  for (int i = 0; i < kStreams; ++i)
    streams.emplace_back([&, i] {
      auto client = Client(server, server.token());
      std::string received;
      bool counted = false;
      client->Get("/api/meter/stream", [&](const char* data, std::size_t length) {
        received.append(data, length);
        for (std::size_t end; (end = received.find("\n\n")) != std::string::npos;) {
          const std::string event = received.substr(0, end);
          received.erase(0, end + 2);
          const std::size_t time = event.find("\"time\":");
          if (event.rfind("data: ", 0) != 0 || time == std::string::npos) continue;
          const std::string reading = event.substr(time, event.find_first_of(",}", time) - time);
          {
            std::lock_guard lock(seen_mutex);
            seen.insert(reading);
          }
          if (started == kStreams) recorded[i].push_back(reading);
          if (!counted) counted = (++started, true);
        }
        return recorded[i].size() < kEvents;
      });
    });
  for (std::thread& stream : streams) stream.join();
  std::set<std::string> all_recorded;
  for (const auto& got : recorded) {
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
    for (std::size_t k = 1; k < got.size(); ++k) EXPECT_NE(got[k], got[k - 1]) << "a reading sent twice";
    all_recorded.insert(got.begin(), got.end());
  }
  // The same readings on every stream (give or take the first and last, by when each began recording);
  // streams that read the meter each by itself would have three times as many.
  EXPECT_LE(all_recorded.size(), static_cast<std::size_t>(kEvents + 2));
  auto client = Client(server, server.token());
  const double readings = Scrape(*client).Sum("quorvin_calls_total", {{"export", "DMMGetInfo"}});
  EXPECT_GE(readings, static_cast<double>(seen.size()));
  EXPECT_LE(readings, static_cast<double>(seen.size() + 2)) << "readings no stream got";
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
