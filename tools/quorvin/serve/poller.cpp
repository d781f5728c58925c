#include "tools/quorvin/serve/poller.h"

#include <algorithm>

namespace tool::serve {
namespace {

// How often the device information of a listed instrument is read again (another instrument may have taken
// its slot between two listings).
constexpr auto kInformAgain = std::chrono::minutes(1);

// The figures of a reading as GET /api/meter answers it.
metrics::InstrumentFigures::Meter MeterFigures(const Json& reading) {
  metrics::InstrumentFigures::Meter meter;
  meter.quantity = reading.value("function", "");
  meter.unit = metrics::UnitWords(reading.value("unit", ""));
  // Coupling is a setting of the voltage and current functions only.
  meter.coupling = meter.quantity == "voltage" || meter.quantity == "current"
                       ? (reading.value("ac", false) ? "ac" : "dc")
                       : "none";
  if (reading.contains("value") && reading["value"].is_number()) meter.value = reading["value"].get<double>();
  // The range by the name the device library gives it, its number where it gives none.
  if (!reading.value("manual_range", false))
    meter.range = "auto";
  else if (reading.contains("range_label") && reading["range_label"].is_string())
    meter.range = reading["range_label"].get<std::string>();
  else if (reading.contains("range") && reading["range"].is_number())
    meter.range = std::to_string(reading["range"].get<int>());
  else
    meter.range = "manual";
  return meter;
}

}  // namespace

MeterPoller::MeterPoller(Instrument& instrument, double interval_seconds)
    : instrument_(instrument),
      interval_(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_seconds))) {}

// The flag is set under the lock so that Run cannot miss the wake-up between testing it and
// starting to wait. The join comes after the lock is released, because the thread needs it to
// finish. If Start was never called there is nothing to join.
MeterPoller::~MeterPoller() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Must not be called twice: assigning over a running std::thread ends the program.
void MeterPoller::Start() {
  thread_ = std::thread([this] { Run(); });
}

void MeterPoller::WantSlot(uint32_t slot) {
  if (slot >= slots_.size()) return;
  // Demand lapses after three intervals, but not before 2 s: an interval of 0.2 s gives 2 s, one
  // of 1 s gives 3 s. A watcher has to ask again within that time.
  const auto until = Clock::now() + std::max<Clock::duration>(interval_ * 3, std::chrono::seconds(2));
  bool fresh_demand = false;
  {
    std::lock_guard lock(mutex_);
    // While earlier demand still holds, the thread already has the slot in its schedule and needs
    // no waking.
    fresh_demand = slots_[slot].wanted_until < Clock::now();
    slots_[slot].wanted_until = std::max(slots_[slot].wanted_until, until);
  }
  if (fresh_demand) wake_.notify_all();
}

void MeterPoller::WantAll() {
  bool fresh_demand = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    fresh_demand = all_wanted_until_ < now;
    all_wanted_until_ = now + kScrapeWindow;
  }
  if (fresh_demand) wake_.notify_all();
}

// Returns nullptr for an unknown slot, a stale reading, or one the caller already has: with
// `after` 7, reading 7 is withheld and 8 is returned. The shared pointer keeps a reading alive
// after Cycle replaces it.
std::shared_ptr<const MeterPoller::Reading> MeterPoller::Latest(uint32_t slot, uint64_t after) const {
  if (slot >= slots_.size()) return nullptr;
  std::lock_guard lock(mutex_);
  const std::shared_ptr<const Reading>& reading = slots_[slot].reading;
  if (!reading || reading->sequence <= after || reading->at + Freshness() < Clock::now()) return nullptr;
  return reading;
}

std::vector<metrics::InstrumentFigures> MeterPoller::Figures() const {
  std::vector<metrics::InstrumentFigures> figures;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  if (!listed_at_ || *listed_at_ + Freshness() < now) return figures;
  for (uint32_t number = 0; number < slots_.size(); ++number) {
    const Slot& slot = slots_[number];
    if (!slot.listed && number != instrument_.default_slot()) continue;
    metrics::InstrumentFigures item;
    item.slot = number;
    item.up = slot.listed && slot.informed;
    item.serial = slot.serial;
    item.model = slot.model;
    if (slot.listed && slot.reading && slot.reading->meter && slot.reading->at + Freshness() >= now)
      item.meter = slot.reading->meter;
    if (slot.listed && slot.read_at)
      item.reading_age_seconds = std::chrono::duration<double>(now - *slot.read_at).count();
    figures.push_back(std::move(item));
  }
  return figures;
}

// Failed readings carry a time too, so a slot that does not answer is tried once per interval and
// not in a tight loop.
bool MeterPoller::Due(const Slot& slot, Clock::time_point now) const {
  return !slot.reading || slot.reading->at + interval_ <= now;
}

void MeterPoller::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    const bool all = all_wanted_until_ > now;
    auto next = Clock::time_point::max();
    bool list = false;
    if (all) {
      list = !listed_at_ || *listed_at_ + interval_ <= now;
      if (!list) next = std::min(next, *listed_at_ + interval_);
    }
    std::vector<uint32_t> due;
    for (uint32_t number = 0; number < slots_.size(); ++number) {
      const Slot& slot = slots_[number];
      // A slot asked for by number is read even when it is not listed; a scrape's demand covers
      // listed slots only.
      const bool wanted = slot.wanted_until > now || (all && slot.listed);
      if (!wanted) continue;
      if (Due(slot, now))
        due.push_back(number);
      else
        next = std::min(next, slot.reading->at + interval_);
    }
    // Any wake-up, even a spurious one, goes back to the top and works everything out afresh.
    if (!list && due.empty()) {
      // Until the next reading is due, somebody new watches, or the server stops.
      if (next == Clock::time_point::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, next);
      continue;
    }
    // Cycle takes the lock itself, so holding it here would deadlock.
    lock.unlock();
    Cycle(list, all, std::move(due));
    lock.lock();
  }
}

void MeterPoller::Cycle(bool list, bool all, std::vector<uint32_t> slots) {
  if (list) {
    const uint32_t listed = instrument_.Listed();
    std::lock_guard lock(mutex_);
    listed_at_ = Clock::now();
    for (uint32_t number = 0; number < slots_.size(); ++number) {
      Slot& slot = slots_[number];
      const bool now_listed = (listed >> number & 1u) != 0;
      if (now_listed && !slot.listed) slot.informed = false;  // (back) in its slot: who is it?
      slot.listed = now_listed;
      if (now_listed && all && Due(slot, Clock::now()) &&
          std::find(slots.begin(), slots.end(), number) == slots.end())
        slots.push_back(number);
    }
  }
  std::sort(slots.begin(), slots.end());
  for (const uint32_t number : slots) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (all) {
      bool inform = false;
      {
        std::lock_guard lock(mutex_);
        const Slot& slot = slots_[number];
        inform = slot.listed && (!slot.informed || slot.informed_at + kInformAgain <= Clock::now());
      }
      if (inform) {
        bool informed = false;
        std::string serial, model;
        try {
          const Json info = instrument_.Info(number);
          serial = info.value("serial", "");
          model = info.value("model", "");
          informed = true;
          // What the virtual instrument's state remembers of the generator's output, for /metrics (no
          // library call: read once per slot).
          instrument_.Settings(number);
        } catch (const std::exception&) {
          // Counted as a failed call; the slot is down until it answers.
        }
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[number];
        slot.informed = informed;
        slot.informed_at = Clock::now();
        if (informed) {
          slot.serial = serial;
          slot.model = model;
        }
      }
    }
    auto reading = std::make_shared<Reading>();
    reading->at = Clock::now();
    try {
      reading->json = instrument_.Meter(number);
      reading->ok = true;
      reading->meter = MeterFigures(reading->json);
    } catch (const InstrumentFailure& failure) {
      reading->json = {{"error", failure.what()}, {"export", failure.export_name()}};
    } catch (const std::exception& error) {
      reading->json = {{"error", error.what()}};
    }
    std::lock_guard lock(mutex_);
    reading->sequence = ++sequence_;
    if (reading->ok) slots_[number].read_at = reading->at;
    slots_[number].reading = std::move(reading);
  }
}

}  // namespace tool::serve
