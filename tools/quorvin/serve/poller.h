// The meter's poller: one thread that reads the meter of every slot somebody watches, once every
// --meter-interval, and holds the last reading for the event streams and for /metrics. However many panels
// and scrapers watch, each instrument is read once per interval; while nobody watches, it is not read at all.
//
// Who watches: an event stream of a slot (each of its events asks again, so the slot is read for a few
// intervals after the stream closed), and a scrape of /metrics (the instruments are listed and every listed
// one is read for kScrapeWindow after the last scrape: longer than any sensible scrape interval). A scrape
// or a stream never waits for the poller: the first scrape after a quiet while finds no fresh figures, and
// its successors do.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/quorvin/serve/instrument.h"
#include "tools/quorvin/serve/metrics.h"

namespace tool::serve {

// --meter-interval: seconds, within these bounds (the option's own limits).
inline constexpr double kLeastMeterInterval = 0.05;
inline constexpr double kMostMeterInterval = 3600;
inline constexpr double kDefaultMeterInterval = 0.5;

class MeterPoller {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kScrapeWindow = std::chrono::minutes(5);

  // One reading: the reading as GET /api/meter answers it, or the failure ({"error", "export"}).
  struct Reading {
    uint64_t sequence = 0;  // counted from 1 over all slots: a newer reading has a larger one
    Clock::time_point at;   // when it was asked for
    bool ok = false;
    Json json;
    std::optional<metrics::InstrumentFigures::Meter> meter;  // the figures of a reading that is ok
  };

  MeterPoller(Instrument& instrument, double interval_seconds);
  ~MeterPoller();  // stops the thread (after its call in flight) and waits for it
  MeterPoller(const MeterPoller&) = delete;
  MeterPoller& operator=(const MeterPoller&) = delete;

  // Starts the thread (after the server has blocked its signals, so that the thread inherits the mask).
  void Start();

  // A stream of `slot` wants readings: for three intervals from now (at least two seconds).
  void WantSlot(uint32_t slot);
  // A scrape wants every instrument: for kScrapeWindow from now.
  void WantAll();

  // The last reading of `slot` if it is later than `after` (a sequence number) and still fresh.
  std::shared_ptr<const Reading> Latest(uint32_t slot, uint64_t after) const;
  // Every slot the last listing held, and the server's own, with their figures; none when there has been no
  // fresh listing (nobody scraped for a while).
  std::vector<metrics::InstrumentFigures> Figures() const;

  Clock::duration interval() const { return interval_; }

 private:
  struct Slot {
    bool listed = false;
    bool informed = false;  // its device information was read at the last try
    Clock::time_point informed_at;
    std::string serial, model;
    Clock::time_point wanted_until;  // by a stream
    std::shared_ptr<const Reading> reading;
    std::optional<Clock::time_point> read_at;  // of the last reading that is ok
  };

  void Run();
  // Lists (when `list`), then reads the meters of `slots` and, when every instrument is wanted, of every
  // listed one whose reading is due.
  void Cycle(bool list, bool all, std::vector<uint32_t> slots);
  bool Due(const Slot& slot, Clock::time_point now) const;
  // How long a reading or a listing counts as the present one.
  Clock::duration Freshness() const { return interval_ * 3 + std::chrono::seconds(2); }

  Instrument& instrument_;
  const Clock::duration interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::array<Slot, QUORVIN_DEVICE_LIST_SIZE> slots_;
  Clock::time_point all_wanted_until_;
  std::optional<Clock::time_point> listed_at_;
  uint64_t sequence_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tool::serve
