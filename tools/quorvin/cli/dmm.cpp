// dmm: meter readings, once or as a log.
//
// Readings follow a fixed schedule, reading i at start + i x interval, so that the log does not drift with
// the time each reading takes. With --sim the interval passes on the virtual instrument's clock at once, and
// with --sim-realtime in real time as well. SIGINT or SIGTERM ends the run after the current reading, with
// the output flushed and a summary on stderr.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

#include "tools/quorvin/cli/commands.h"
#include "tools/quorvin/layer/meanings_text.h"
#include "tools/quorvin/layer/operations.h"
#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/layer/reading.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/layer/signals.h"
#include "tools/quorvin/layer/text.h"

namespace tool {
namespace {

// kDisplay has no name for --format: it is what Log uses when neither --format nor --json is
// given.
enum class Format { kDisplay, kText, kCsv, kJson };

// 2026-12-22T06:49:46.123Z
std::string IsoTime(std::chrono::system_clock::time_point time) {
  // Whole milliseconds since the epoch, from which the seconds and the fraction are taken
  // separately below.
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Division rounds towards zero, so a time before 1970 with a fraction needs one second less: -1
  // ms gives 0 - 1 = -1 s, and the fraction below becomes (-1 + 1000) % 1000 = 999 ms.
  const auto seconds = static_cast<std::time_t>(milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0));
  std::tm parts{};
#if defined(_WIN32)
  // The Windows function takes the result first and the time second, the reverse of gmtime_r.
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(((milliseconds % 1000) + 1000) % 1000));
  return text;
}

// Quotes a field just when it holds a comma, a quote or a line feed, and doubles the quotes inside
// it, so that the text stays one column.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string Seconds(double seconds) {
  return FormatNumber("%.3f", seconds);
}

// Up to ten significant digits without trailing zeros, so 0.5 prints as 0.5 and 1500 as 1500.
std::string SiText(double value) {
  return FormatNumber("%.10g", value);
}

struct Summary {
  long count = 0;
  long overloads = 0;
  double least = std::numeric_limits<double>::infinity();
  double most = -std::numeric_limits<double>::infinity();
  double sum = 0;
  std::string unit;

  void Add(const Reading& reading) {
    ++count;
    // An overload has no value to compare or add; it counts as a reading but stays out of the
    // minimum, maximum and mean.
    if (reading.overload) {
      ++overloads;
      return;
    }
    least = std::min(least, reading.si_value);
    most = std::max(most, reading.si_value);
    sum += reading.si_value;
    unit = reading.si_unit;
  }

  std::string Text(double elapsed, int signal_number) const {
    std::string text =
        std::to_string(count) + (count == 1 ? " reading" : " readings") + " in " + Seconds(elapsed) + " s";
    const long values = count - overloads;
    if (values > 0)
      text += ": min " + SiText(least) + " " + unit + ", max " + SiText(most) + " " + unit + ", mean " +
              SiText(sum / static_cast<double>(values)) + " " + unit;
    if (overloads > 0) text += " (" + std::to_string(overloads) + " overloaded)";
    if (signal_number != 0) text += "; stopped by " + StopName(signal_number);
    return text;
  }
};

// The interval stays as text until ParseSeconds reads it, which can then name the option in its
// complaint.
struct Options {
  long count = 1;
  std::string interval = "1";
  std::string format;
  bool json = false;
};

void Log(const Session& session, const Options& options) {
  Format format = Format::kDisplay;
  if (options.json || options.format == "json") format = Format::kJson;
  if (options.format == "text") format = Format::kText;
  if (options.format == "csv") format = Format::kCsv;
  const double interval = rules::Interval(options.interval);
  const bool real_time = !session.sim() || session.options().sim_realtime;
  const bool virtual_clock = session.sim();

  const CleanStop stop;
  const auto start_steady = std::chrono::steady_clock::now();
  const auto start_wall = std::chrono::system_clock::now();
  Summary summary;
  if (format == Format::kCsv) {
    Out("time,elapsed_s,value,prefix,unit,si_value,si_unit,function,details");
    FlushOutput();
  }
  double elapsed = 0;
  long taken = 0;
  for (long i = 0; options.count == 0 || i < options.count; ++i) {
    const double due = static_cast<double>(i) * interval;
    if (i > 0) {
      if (virtual_clock) session.AdvanceVirtualClock(interval);
      if (real_time &&
          !SleepUntil(start_steady + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(due))))
        break;
    }
    if (stop.requested() != 0) break;
    const DmmInfo record = ReadMeter(session);
    elapsed = real_time
                  ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start_steady).count()
                  : due;
    const auto wall = start_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::duration<double>(elapsed));
    const Reading reading = DescribeReading(record);
    summary.Add(reading);
    ++taken;
    switch (format) {
      case Format::kDisplay:
        Out(reading.text + "  " + reading.details);
        break;
      case Format::kText:
        Out(IsoTime(wall) + "  " + Seconds(elapsed) + " s  " + reading.text + "  " + reading.details);
        break;
      case Format::kCsv:
        Out(IsoTime(wall) + "," + Seconds(elapsed) + "," + (reading.overload ? "OL" : reading.number) + "," +
            CsvField(reading.prefix) + "," + CsvField(reading.unit) + "," +
            (reading.overload ? "" : SiText(reading.si_value)) + "," + CsvField(reading.si_unit) + "," +
            CsvField(reading.function) + "," + CsvField(reading.details));
        break;
      case Format::kJson: {
        Json json = ReadingJson(record, reading);
        json["time"] = IsoTime(wall);
        json["elapsed_s"] = std::round(elapsed * 1000) / 1000;
        OutJson(json);
        break;
      }
    }
    FlushOutput();
  }
  if (stop.requested() != 0 || options.count == 0)
    std::fprintf(stderr, "quorvin: %s\n", summary.Text(elapsed, stop.requested()).c_str());
  // A finite log cut short ends as the signal would (128 + its number), so that a script can tell it from a
  // whole one; an endless log (--count 0) has no other way to end, and a signal is its normal end.
  if (stop.requested() != 0 && options.count != 0 && taken < options.count)
    throw Failure("", 128 + stop.requested());
}

}  // namespace

void AddDmm(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand("dmm", "Read the multimeter (DMMGetInfo), once or as a log");
  command->footer([&program] {
    std::string text =
        "Readings follow a fixed schedule: reading i at start + i x interval. SIGINT or SIGTERM stops after "
        "the\n"
        "current reading, with a summary on stderr; a log of --count N cut short exits with 130 (SIGINT) or\n"
        "143 (SIGTERM), --count 0 with 0. Without --format the readings are shown as on the "
        "meter;\n"
        "text, csv and json add the time (ISO 8601, UTC, milliseconds), the seconds since the start and, in\n"
        "csv and json, the value in SI units.\n"
        "With --sim the interval passes on the virtual instrument's clock, at once (in real time too with\n"
        "--sim-realtime).";
    if (program.options.sim)
      text += "\n" + std::string(kOnTheVirtualInstrument) +
              FamilyText(LoadMeanings(program.options), "multimeter");
    return text;
  });
  auto options = std::make_shared<Options>();
  auto count = std::make_shared<std::string>();
  auto* count_option =
      command->add_option("--count", *count, "How many readings; 0: until interrupted (default 1)")
          ->type_name("N");
  command
      ->add_option("--interval", options->interval,
                   "Seconds between readings, 0 to " + std::to_string(quorvin::controls::kMostInterval) +
                       " (default 1)")
      ->type_name("S");
  auto* format = command->add_option("--format", options->format, "text, csv or json, with timestamps")
                     ->check(CLI::IsMember({"text", "csv", "json"}));
  command->add_flag("--json", options->json, "One JSON object a reading (as --format json)")
      ->excludes(format);
  command->callback([&program, options, count, count_option] {
    try {
      rules::Interval(options->interval);  // a bad interval is a command-line error
      if (count_option->count() > 0) options->count = static_cast<long>(rules::ReadingCount(*count));
    } catch (const rules::Refused& refused) {
      throw Failure(refused.what(), 2);
    }
    program.action = [options](const Session& session) { Log(session, *options); };
  });
}

}  // namespace tool
