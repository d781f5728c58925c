#include "tools/quorvin/serve/metrics.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>
#else
#include <unistd.h>
#endif

namespace tool::serve::metrics {
namespace {

// An empty list writes nothing at all, not "{}". Slot 0 with le 0.005 becomes
// {slot="0",le="0.005"}. Names are written as they are and only values are escaped, so a name must
// already be a valid label name.
void AppendLabels(std::string& text, const Labels& labels) {
  if (labels.empty()) return;
  text += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) text += ',';
    first = false;
    text.append(name);
    text += "=\"";
    text += EscapeLabel(value);
    text += '"';
  }
  text += '}';
}

#if !defined(_WIN32)
// The fields of /proc/self/stat after the program's name (which may hold blanks and parentheses): the
// first is field 3, the state.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The last parenthesis ends the program's name even when the name holds one itself: in "7 (a) b)
  // S 1" the fields start at S. Index i of the result is therefore field i + 3 of the line. An
  // unreadable file leaves the line empty and the result too.
  const std::size_t close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Seconds since the Unix epoch at which the system booted, taken from the number after "btime ".
// Without such a line the caller leaves the start time unset.
std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  return std::nullopt;
}
#endif

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when it is none (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Read without a size check, so `text` must not be empty; EscapeLabel's loop condition sees to
  // that.
  const unsigned char first = byte(0);
  if (first < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and 0xF5
  // upwards would pass U+10FFFF: all of them give 0.
  std::size_t length = first >= 0xC2 && first <= 0xDF   ? 2
                       : first >= 0xE0 && first <= 0xEF ? 3
                       : first >= 0xF0 && first <= 0xF4 ? 4
                                                        : 0;
  // Has to come before the loop below, which reads every byte of the announced length.
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  // Four first bytes narrow the range of the second: E0 80 and F0 80 would begin overlong forms,
  // ED A0 would begin the surrogate U+D800, and F4 90 would be U+110000.
  const unsigned char second = byte(1);
  if ((first == 0xE0 && second < 0xA0) || (first == 0xED && second > 0x9F) ||
      (first == 0xF0 && second < 0x90) || (first == 0xF4 && second > 0x8F))
    return 0;
  return length;
}

}  // namespace

std::string EscapeLabel(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (std::size_t at = 0; at < value.size();) {
    // A scraper refuses a whole scrape over one label that is not UTF-8 (a serial of stray bytes, say): such
    // bytes become U+FFFD.
    const std::size_t length = Utf8Length(value.substr(at));
    // Skips one byte, not the length its first byte announced, so good text right after a broken
    // sequence survives: E2 followed by "A" gives U+FFFD and then "A".
    if (length == 0) {
      escaped += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    // Copied whole: every byte of such a sequence is 0x80 or above, so none can be a character
    // that needs escaping.
    if (length > 1) {
      escaped.append(value.substr(at, length));
      at += length;
      continue;
    }
    const char c = value[at++];
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

// Double quotes stay as they are, since HELP text is not quoted in the format. Unlike EscapeLabel
// this does not check for UTF-8, so the text passed in must already be valid.
std::string EscapeHelp(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Large enough for either form: the shortest text of a double takes at most 24 characters, as in
  // -1.7976931348623157e+308.
  char buffer[32];
  // Whole numbers (the counts above all) as integers; the rest as the shortest %g-like text: 0.0001, 1e-05.
  const bool whole = std::fabs(value) < 1e15 && value == std::trunc(value);
  // Below 1e15 the cast to int64_t is exact. Without the integer branch a count of 2000000 would
  // come out as 2e+06.
  const auto [end, error] =
      whole ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(value))
            : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  // The integer cast loses the sign of negative zero, so it is written by hand to read back as the
  // same double.
  if (whole && std::signbit(value) && value == 0) return "-0";
  return error == std::errc() ? std::string(buffer, end) : "NaN";
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_.append(name);
  text_ += ' ';
  text_ += EscapeHelp(help);
  text_ += "\n# TYPE ";
  text_.append(name);
  text_ += ' ';
  text_.append(type);
  text_ += '\n';
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  text_.append(name);
  AppendLabels(text_, labels);
  text_ += ' ';
  text_ += FormatValue(value);
  text_ += '\n';
}

void Histogram::Observe(double seconds) {
  // Bounds are inclusive, as "le" demands: 0.005 s lands in the 0.005 bucket, 0.006 s in the 0.01
  // bucket, and 12 s runs past every bound into the extra last one.
  std::size_t bucket = 0;
  while (bucket < kCallBuckets.size() && seconds > kCallBuckets[bucket]) ++bucket;
  ++in_bucket_[bucket];
  ++count_;
  sum_ += seconds;
}

void Histogram::Write(Exposition& out, std::string_view name, const Labels& labels) const {
  const std::string bucket_name = std::string(name) + "_bucket";
  // The running sum turns the separate buckets into the cumulative ones the format wants. After
  // calls of 0.0002 s and 0.003 s, le 0.0001 shows 0, le 0.00025 to 0.0025 show 1, and from 0.005
  // on each shows 2. The loop goes one past the bounds, so +Inf equals the count.
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= kCallBuckets.size(); ++i) {
    cumulative += in_bucket_[i];
    Labels with_le = labels;
    with_le.emplace_back("le", i < kCallBuckets.size() ? FormatValue(kCallBuckets[i]) : "+Inf");
    out.Sample(bucket_name, with_le, static_cast<double>(cumulative));
  }
  out.Sample(std::string(name) + "_sum", labels, sum_);
  out.Sample(std::string(name) + "_count", labels, static_cast<double>(count_));
}

void Registry::RecordCall(std::string_view export_name, bool ok, double seconds) {
  std::lock_guard lock(mutex_);
  // The map's std::less<> lets it search by string_view; a string is built only at the first call
  // of an export.
  auto found = calls_.find(export_name);
  if (found == calls_.end()) found = calls_.emplace(std::string(export_name), CallFigures{}).first;
  ++(ok ? found->second.ok : found->second.failed);
  found->second.duration.Observe(seconds);
}

void Registry::SetFrequency(uint32_t slot, double hz) {
  std::lock_guard lock(mutex_);
  // The first touch of a slot creates its entry with the other figures unset, and Render skips
  // those.
  slots_[slot].frequency_hz = hz;
}

void Registry::SetOutput(uint32_t slot, bool on) {
  std::lock_guard lock(mutex_);
  slots_[slot].output_on = on;
}

void Registry::CountCapture(uint32_t slot) {
  std::lock_guard lock(mutex_);
  ++slots_[slot].screen_captures;
}

// Returns a copy made under the lock, so recording can go on while it is rendered. Calls and Slots
// lock separately, so their copies may be from slightly different moments.
std::map<std::string, CallFigures, std::less<>> Registry::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::map<uint32_t, SlotFigures> Registry::Slots() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
#if defined(_WIN32)
  const HANDLE self = GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  auto ticks = [](const FILETIME& time) {  // 100 ns since 1601
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return static_cast<double>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  };
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    constexpr double kUnixEpoch = 116444736000000000.0;  // 1970-01-01 in 100 ns since 1601
    figures.start_time_seconds = (ticks(created) - kUnixEpoch) / 1e7;
    // These two are durations, not dates, so the epoch is not subtracted.
    figures.cpu_seconds = (ticks(kernel) + ticks(user)) / 1e7;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (GetProcessMemoryInfo(self, &memory, sizeof memory))
    figures.resident_bytes = static_cast<double>(memory.WorkingSetSize);
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) figures.open_fds = static_cast<double>(handles);
#else
  const std::vector<std::string> fields = StatFields();
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // Index 21 is the highest used below, so this one check covers every access, including when
  // StatFields returned nothing.
  if (fields.size() > 21 && ticks_per_second > 0) {
    const auto tick = static_cast<double>(ticks_per_second);
    // Fields 14 and 15 of the line, user and system time in clock ticks.
    figures.cpu_seconds =
        (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / tick;
    // Field 22 counts ticks from boot to the start of the process: with boot at 1000 s, 250 ticks
    // at 100 per second give 1002.5.
    if (const std::optional<double> boot = BootTime())
      figures.start_time_seconds = *boot + std::strtod(fields[19].c_str(), nullptr) / tick;
    if (page > 0)
      figures.resident_bytes = std::strtod(fields[21].c_str(), nullptr) * static_cast<double>(page);
  }
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (!error) {
    // The count includes the descriptor that the iteration itself holds open on the folder.
    double count = 0;
    for (const auto& entry : entries) {
      (void)entry;
      ++count;
    }
    figures.open_fds = count;
  }
#endif
  return figures;
}

std::string UnitWords(std::string_view symbol) {
  static const std::pair<std::string_view, std::string_view> kUnits[] = {
      {"V", "volts"}, {"A", "amperes"}, {"Ω", "ohms"}, {"F", "farads"}};
  for (const auto& [unit, words] : kUnits)
    if (symbol == unit) return std::string(words);
  return std::string(symbol);
}

namespace {

// The meter's units in words, each the last word of its readings' family.
constexpr std::string_view kMeterUnits[] = {"volts", "amperes", "ohms", "farads"};

}  // namespace

std::string MeterFamily(std::string_view unit) {
  for (std::string_view known : kMeterUnits)
    if (unit == known) return "quorvin_meter_" + std::string(known);
  return "";
}

void ProtocolFigures::Opened() {
  std::lock_guard lock(mutex_);
  ++counts_.opened;
  ++counts_.open;
}

void ProtocolFigures::Closed() {
  std::lock_guard lock(mutex_);
  if (counts_.open > 0) --counts_.open;
}

void ProtocolFigures::Command() {
  std::lock_guard lock(mutex_);
  ++counts_.commands;
}

void ProtocolFigures::Error(int code) {
  std::lock_guard lock(mutex_);
  ++counts_.errors[code];
}

ProtocolFigures::Counts ProtocolFigures::Read() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void ServerFigures::Answered(std::string_view route, int status) {
  std::lock_guard lock(mutex_);
  ++counts_.requests[{std::string(route), status}];
}

void ServerFigures::Refused(std::string_view reason) {
  std::lock_guard lock(mutex_);
  ++counts_.refusals[std::string(reason)];
}

void ServerFigures::Evicted(std::string_view kind) {
  std::lock_guard lock(mutex_);
  ++counts_.evictions[std::string(kind)];
}

void ServerFigures::SetConnections(std::size_t guests, std::size_t owners) {
  std::lock_guard lock(mutex_);
  counts_.guests = guests;
  counts_.owners = owners;
}

void ServerFigures::SetStreams(std::size_t open) {
  std::lock_guard lock(mutex_);
  counts_.streams = open;
}

void ServerFigures::StreamReplaced() {
  std::lock_guard lock(mutex_);
  ++counts_.streams_replaced;
}

ProtocolFigures& ServerFigures::Protocol(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto found = protocols_.find(name);
  if (found == protocols_.end()) found = protocols_.try_emplace(std::string(name)).first;
  return found->second;
}

ServerFigures::Counts ServerFigures::Read() const {
  std::lock_guard lock(mutex_);
  Counts counts = counts_;
  for (const auto& [name, figures] : protocols_) counts.protocols[name] = figures.Read();
  return counts;
}

namespace {

void RenderMeter(Exposition& out, const std::vector<InstrumentFigures>& instruments) {
  auto slot_text = [](uint32_t slot) { return std::to_string(slot); };
  // One family per unit, as the naming conventions ask: a sum or a rate over one family never mixes volts
  // with ohms.
  for (std::string_view unit : kMeterUnits) {
    const std::string family = MeterFamily(unit);
    out.Family(family, "gauge",
               "The meter's last reading in " + std::string(unit) +
                   "; absent on overload and while it "
                   "measures another quantity");
    for (const InstrumentFigures& item : instruments)
      if (item.meter && item.meter->value && item.meter->unit == unit)
        out.Sample(family,
                   {{"slot", slot_text(item.slot)},
                    {"serial", item.serial},
                    {"quantity", item.meter->quantity},
                    {"coupling", item.meter->coupling}},
                   *item.meter->value);
  }
  out.Family("quorvin_meter_overload", "gauge",
             "1 when the meter's last reading is an overload (OL), else 0");
  for (const InstrumentFigures& item : instruments)
    if (item.meter)
      out.Sample("quorvin_meter_overload",
                 {{"slot", slot_text(item.slot)},
                  {"serial", item.serial},
                  {"quantity", item.meter->quantity},
                  {"unit", item.meter->unit},
                  {"coupling", item.meter->coupling}},
                 item.meter->value ? 0 : 1);
  out.Family("quorvin_meter_info", "gauge",
             "1, labelled with what the meter measures: its function, coupling and range (auto or its name)");
  for (const InstrumentFigures& item : instruments)
    if (item.meter)
      out.Sample("quorvin_meter_info",
                 {{"slot", slot_text(item.slot)},
                  {"serial", item.serial},
                  {"function", item.meter->quantity},
                  {"coupling", item.meter->coupling},
                  {"range", item.meter->range}},
                 1);
  out.Family("quorvin_meter_reading_age_seconds", "gauge",
             "Seconds since the meter's last good reading (the meter is read while a panel or a scraper "
             "watches)");
  for (const InstrumentFigures& item : instruments)
    if (item.reading_age_seconds)
      out.Sample("quorvin_meter_reading_age_seconds",
                 {{"slot", slot_text(item.slot)}, {"serial", item.serial}}, *item.reading_age_seconds);
}

void RenderServer(Exposition& out, const ServerFigures::Counts& server) {
  out.Family("quorvin_http_requests_total", "counter",
             "HTTP requests answered, by route (\"other\" for a path that is none) and status");
  for (const auto& [key, count] : server.requests)
    out.Sample("quorvin_http_requests_total", {{"route", key.first}, {"status", std::to_string(key.second)}},
               static_cast<double>(count));
  out.Family("quorvin_http_refusals_total", "counter",
             "HTTP requests refused before any handler saw them, by reason (no_token, wrong_token, "
             "cross_site, framing...); each closed its connection");
  for (const auto& [reason, count] : server.refusals)
    out.Sample("quorvin_http_refusals_total", {{"reason", reason}}, static_cast<double>(count));
  out.Family("quorvin_http_connections", "gauge",
             "Open HTTP connections: owner, those that have shown the token; guest, those that have not");
  out.Sample("quorvin_http_connections", {{"kind", "guest"}}, static_cast<double>(server.guests));
  out.Sample("quorvin_http_connections", {{"kind", "owner"}}, static_cast<double>(server.owners));
  out.Family("quorvin_http_evictions_total", "counter",
             "HTTP connections closed to make room for a new one, by kind (a guest never closes an owner)");
  for (const auto& [kind, count] : server.evictions)
    out.Sample("quorvin_http_evictions_total", {{"kind", kind}}, static_cast<double>(count));
  out.Family("quorvin_meter_streams", "gauge", "Open event streams of the meter's readings");
  out.Sample("quorvin_meter_streams", {}, static_cast<double>(server.streams));
  out.Family("quorvin_meter_streams_replaced_total", "counter",
             "Event streams ended to make room for a new one (the oldest goes; its page connects again)");
  out.Sample("quorvin_meter_streams_replaced_total", {}, static_cast<double>(server.streams_replaced));

  out.Family("quorvin_scpi_connections_total", "counter",
             "SCPI connections accepted, by protocol (socket: TCPIP::HOST::PORT::SOCKET; vxi11: its links)");
  for (const auto& [protocol, counts] : server.protocols)
    out.Sample("quorvin_scpi_connections_total", {{"protocol", protocol}},
               static_cast<double>(counts.opened));
  out.Family("quorvin_scpi_connections", "gauge", "Open SCPI connections, by protocol");
  for (const auto& [protocol, counts] : server.protocols)
    out.Sample("quorvin_scpi_connections", {{"protocol", protocol}}, static_cast<double>(counts.open));
  out.Family("quorvin_scpi_commands_total", "counter", "SCPI commands received, by protocol");
  for (const auto& [protocol, counts] : server.protocols)
    out.Sample("quorvin_scpi_commands_total", {{"protocol", protocol}}, static_cast<double>(counts.commands));
  out.Family("quorvin_scpi_errors_total", "counter",
             "Errors that entered a SCPI client's error queue, by protocol and SCPI error code");
  for (const auto& [protocol, counts] : server.protocols)
    for (const auto& [code, count] : counts.errors)
      out.Sample("quorvin_scpi_errors_total", {{"protocol", protocol}, {"code", std::to_string(code)}},
                 static_cast<double>(count));
}

}  // namespace

std::string Render(const Scrape& scrape) {
  Exposition out;
  auto slot_text = [](uint32_t slot) { return std::to_string(slot); };

  out.Family("quorvin_build_info", "gauge",
             "1, labelled with the server's version and the version of its call interface");
  out.Sample("quorvin_build_info",
             {{"version", scrape.version}, {"call_interface", std::to_string(scrape.call_interface)}}, 1);

  out.Family(
      "quorvin_instrument_up", "gauge",
      "1 when the device library lists the instrument and it answered with its device information, else 0");
  for (const InstrumentFigures& item : scrape.instruments)
    out.Sample("quorvin_instrument_up",
               {{"slot", slot_text(item.slot)}, {"serial", item.serial}, {"model", item.model}},
               item.up ? 1 : 0);
  RenderMeter(out, scrape.instruments);

  out.Family("quorvin_generator_frequency_hertz", "gauge",
             "The frequency the generator plays, from the last plan set through this server");
  for (const auto& [slot, figures] : scrape.slots)
    if (figures.frequency_hz)
      out.Sample("quorvin_generator_frequency_hertz", {{"slot", slot_text(slot)}}, *figures.frequency_hz);
  out.Family("quorvin_generator_output_on", "gauge",
             "1 when the generator's output was last switched on, 0 off (as set through this server)");
  for (const auto& [slot, figures] : scrape.slots)
    if (figures.output_on)
      out.Sample("quorvin_generator_output_on", {{"slot", slot_text(slot)}}, *figures.output_on ? 1 : 0);
  out.Family("quorvin_screen_captures_total", "counter", "Whole screen images captured from the instrument");
  for (const auto& [slot, figures] : scrape.slots)
    if (figures.screen_captures > 0)
      out.Sample("quorvin_screen_captures_total", {{"slot", slot_text(slot)}},
                 static_cast<double>(figures.screen_captures));

  out.Family("quorvin_calls_total", "counter",
             "Library calls the server made, by export and result (ok: the call did what it was asked)");
  for (const auto& [name, figures] : scrape.calls) {
    if (figures.ok > 0)
      out.Sample("quorvin_calls_total", {{"export", name}, {"result", "ok"}},
                 static_cast<double>(figures.ok));
    if (figures.failed > 0)
      out.Sample("quorvin_calls_total", {{"export", name}, {"result", "failed"}},
                 static_cast<double>(figures.failed));
  }
  out.Family("quorvin_call_duration_seconds", "histogram", "How long each library call took, by export");
  for (const auto& [name, figures] : scrape.calls)
    figures.duration.Write(out, "quorvin_call_duration_seconds", {{"export", name}});
  RenderServer(out, scrape.server);

  const ProcessFigures& process = scrape.process;
  if (process.start_time_seconds) {
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since the Unix epoch in seconds");
    out.Sample("process_start_time_seconds", {}, *process.start_time_seconds);
  }
  if (process.cpu_seconds) {
    out.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds");
    out.Sample("process_cpu_seconds_total", {}, *process.cpu_seconds);
  }
  if (process.resident_bytes) {
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes");
    out.Sample("process_resident_memory_bytes", {}, *process.resident_bytes);
  }
  if (process.open_fds) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors");
    out.Sample("process_open_fds", {}, *process.open_fds);
  }
  return out.text();
}

}  // namespace tool::serve::metrics
