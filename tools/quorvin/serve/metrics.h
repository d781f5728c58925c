// The server's figures for Prometheus: what every library call cost, what the generator plays, and the text
// exposition format (version 0.0.4) that GET /metrics answers in. A scrape reads only what is held here and
// in the meter's poller (poller.h): it never calls the instrument.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tool::serve::metrics {

// The Content-Type of the text format.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value with backslash, double quote and line feed escaped, as the text format wants it.
std::string EscapeLabel(std::string_view value);
// A HELP text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view text);
// A sample value: the shortest decimal that reads back as the same double, "+Inf", "-Inf" or "NaN".
std::string FormatValue(double value);

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Writes families one after another: a family's # HELP and # TYPE lines, then its samples.
class Exposition {
 public:
  // type: "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The upper bounds, in seconds, of the call histogram's buckets (the last, +Inf, is implied). A call to the
// virtual instrument takes microseconds, a control over USB a millisecond or two, a screen capture tens of
// milliseconds, a call that times out seconds.
inline constexpr std::array<double, 16> kCallBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

class Histogram {
 public:
  void Observe(double seconds);
  // Writes name_bucket{le=...} (cumulative, the last le="+Inf"), name_sum and name_count, each with `labels`.
  void Write(Exposition& out, std::string_view name, const Labels& labels) const;
  uint64_t count() const { return count_; }
  double sum() const { return sum_; }

 private:
  std::array<uint64_t, kCallBuckets.size() + 1> in_bucket_{};  // not cumulative: each observation once
  uint64_t count_ = 0;
  double sum_ = 0;
};

struct CallFigures {
  uint64_t ok = 0, failed = 0;
  Histogram duration;
};

// What the generator of one slot plays, as far as the server knows it, and its screen captures.
struct SlotFigures {
  std::optional<double> frequency_hz;  // from the last plan set through the server
  std::optional<bool> output_on;       // from the last DDSSetPowerOn acknowledged (or the virtual state)
  uint64_t screen_captures = 0;
};

// The figures the instrument layer of the server counts (instrument.cpp), under a lock of their own, so that
// a scrape never waits for the instrument's lock.
class Registry {
 public:
  void RecordCall(std::string_view export_name, bool ok, double seconds);
  void SetFrequency(uint32_t slot, double hz);
  void SetOutput(uint32_t slot, bool on);
  void CountCapture(uint32_t slot);

  std::map<std::string, CallFigures, std::less<>> Calls() const;
  std::map<uint32_t, SlotFigures> Slots() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CallFigures, std::less<>> calls_;
  std::map<uint32_t, SlotFigures> slots_;
};

// The process's own figures, where the system gives them (/proc/self on Linux, the process's times, memory
// and handle count on Windows).
struct ProcessFigures {
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<double> cpu_seconds;         // user and system
  std::optional<double> resident_bytes;
  std::optional<double> open_fds;  // open file descriptors (on Windows: handles)
};
ProcessFigures ReadProcessFigures();

// One slot as the meter's poller last saw it.
struct InstrumentFigures {
  uint32_t slot = 0;
  bool up = false;  // listed by the device library, and it answered with its device information
  std::string serial, model;
  // The last reading, when it is fresh: quantity ("voltage"), unit in words ("volts"), coupling ("dc", "ac",
  // "none"), range ("auto", or the range's name: "2 V"), and the value in that unit (nullopt on overload).
  struct Meter {
    std::string quantity, unit, coupling, range;
    std::optional<double> value;
  };
  std::optional<Meter> meter;
  std::optional<double> reading_age_seconds;  // since the last reading that was ok, if there was one
};

// One instrument protocol's own figures: SCPI over a raw socket ("socket") and VXI-11 ("vxi11", its links
// counted as connections); a server of another protocol asks ServerFigures::Protocol for its own and calls
// these as its connections come and go (scpi::Session::Count tells them of commands and errors). Safe from
// any thread.
class ProtocolFigures {
 public:
  void Opened();
  void Closed();
  void Command();        // one command (a program message unit) taken from a client
  void Error(int code);  // an error or event that entered a client's queue (SCPI's codes: -113, -222...)

  struct Counts {
    uint64_t opened = 0, open = 0, commands = 0;
    std::map<int, uint64_t> errors;
  };
  Counts Read() const;

 private:
  mutable std::mutex mutex_;
  Counts counts_;
};

// The servers' own figures: HTTP requests by route and status, refusals by reason, the connections that have
// shown the token and those that have not, the ones closed to make room, the meter streams; and each
// instrument protocol's. Safe from any thread.
class ServerFigures {
 public:
  // `route`: the route's path, or "other" for a request that named none.
  void Answered(std::string_view route, int status);
  void Refused(std::string_view reason);
  void Evicted(std::string_view kind);  // "guest": had not shown the token; "owner": had
  void SetConnections(std::size_t guests, std::size_t owners);
  void SetStreams(std::size_t open);
  void StreamReplaced();
  // The figures of `name`, made on first use; the reference stays valid for the registry's life.
  ProtocolFigures& Protocol(std::string_view name);

  struct Counts {
    std::map<std::pair<std::string, int>, uint64_t> requests;  // by route and status
    std::map<std::string, uint64_t> refusals, evictions;
    std::size_t guests = 0, owners = 0, streams = 0;
    uint64_t streams_replaced = 0;
    std::map<std::string, ProtocolFigures::Counts> protocols;
  };
  Counts Read() const;

 private:
  mutable std::mutex mutex_;
  Counts counts_;
  std::map<std::string, ProtocolFigures, std::less<>> protocols_;
};

// Everything a scrape writes.
struct Scrape {
  std::string version;  // the tool's
  int call_interface = 0;
  std::vector<InstrumentFigures> instruments;  // by slot
  std::map<uint32_t, SlotFigures> slots;
  std::map<std::string, CallFigures, std::less<>> calls;
  ServerFigures::Counts server;
  ProcessFigures process;
};
std::string Render(const Scrape& scrape);

// The unit of a reading's SI symbol in the words Prometheus's names use ("V" -> "volts"); the symbol itself
// when it is none of the meter's.
std::string UnitWords(std::string_view symbol);
// The family of the meter's readings in `unit` (in words): quorvin_meter_volts...; "" for a unit that is none
// of the meter's, whose readings no family takes.
std::string MeterFamily(std::string_view unit);

}  // namespace tool::serve::metrics
