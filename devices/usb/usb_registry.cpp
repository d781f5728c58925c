#include "devices/usb/usb_registry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "devices/usb/usb_config.h"
#include "quorvindev.h"

namespace usbdev {
namespace {

constexpr uint32_t kFailed = QUORVINDEV_OPEN_FAILED;
constexpr uint32_t kBitmapIndex = QUORVINDEV_SLOT_QUERY;
constexpr uint32_t kSlots = QUORVINDEV_SLOT_COUNT;
constexpr std::size_t kFailuresKept = 64;

// A parent's trace in a child of fork(): left alone, and kept reachable, as it is not lost.
Trace* abandoned_trace = nullptr;  // indexes come from the caller, any of 2^32

std::string Hex8(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// Bit 7 of the address gives the direction: 0x81 becomes "bulk IN 0x81", 0x02 becomes "bulk OUT
// 0x02".
std::string EndpointName(uint8_t endpoint) {
  return std::string((endpoint & 0x80) != 0 ? "bulk IN " : "bulk OUT ") + Hex8(endpoint);
}

}  // namespace

Registry& Registry::The() {
  static Registry registry;
  return registry;
}

// Handles and device references belong to the context, so links_ and found_ have to be emptied
// before libusb_exit.
Registry::~Registry() {
  links_.clear();
  // After the links, which record through it: writes what is queued and syncs. A child of fork() leaves
  // its parent's trace alone.
  if (trace_ != nullptr && trace_->Forked()) {
    abandoned_trace = trace_.release();
  } else {
    trace_.reset();
  }
  ReleaseFound(found_);
  if (context_ != nullptr) libusb_exit(context_);
}

bool Registry::EnsureContext() {
  if (context_ != nullptr) return true;
  context_error_ = libusb_init(&context_);
  if (context_error_ != 0) {
    context_ = nullptr;
    return false;
  }
  // The log and the trace are set once, when the library starts to work.
  settings_ = ReadSettings();
  log_.SetLevel(settings_.log.level);
  for (const Malformed& malformed : settings_.malformed)
    log_.Write(LogLevel::kWarning, kNoIndex, malformed.Text());
  // A log level that is not understood is said whatever the level, since it may be what silenced the log.
  if (settings_.log.malformed && !log_.On(LogLevel::kWarning))
    std::fprintf(stderr,
                 "quorvindev: QUORVIN_USB_LOG=\"%s\" is malformed (expected none, warning, info or debug)\n",
                 settings_.log.given.c_str());
  if (!settings_.trace.empty()) {
    const unsigned files = settings_.trace_files.value;
    trace_ = Trace::Create(settings_.trace, settings_.snaplen.value,
                           uint64_t{settings_.trace_max_mb.value} * 1024 * 1024, trace_error_, files);
    if (trace_ == nullptr) {
      // On stderr in any case: as a line of the log, or on its own when the log is off.
      if (log_.On(LogLevel::kWarning)) {
        log_.Write(LogLevel::kWarning, kNoIndex, trace_error_);
      } else {
        std::fprintf(stderr, "quorvindev: %s\n", trace_error_.c_str());
      }
    } else {
      log_.Write(LogLevel::kInfo, kNoIndex,
                 "recording every transfer in " +
                     (files == 1 ? settings_.trace
                                 : Trace::RingName(settings_.trace, 0, files) + " to " +
                                       Trace::RingName(settings_.trace, files - 1, files)) +
                     " (pcap, usbmon; at most " + std::to_string(settings_.snaplen.value) +
                     " data bytes a record, " + std::to_string(settings_.trace_max_mb.value) + " MiB " +
                     (files == 1 ? std::string("in all)") : "a file, the oldest overwritten)"));
    }
  }
  return true;
}

// Expects lock_ to be held, as it changes failures_ without taking it.
void Registry::Fail(uint32_t index, FailureKind kind, const std::string& text) {
  // A new index at the limit of 64 pushes out the first entry in the map's order; an index already
  // there is just overwritten.
  if (failures_.size() >= kFailuresKept && failures_.find(index) == failures_.end())
    failures_.erase(failures_.begin());
  failures_[index] = {kind, text};
  log_.Write(LogLevel::kWarning, index, text);
}

void Registry::LogLinkEvents(uint32_t index, Link& link) {
  for (const std::string& note : link.TakeNotes()) log_.Write(LogLevel::kWarning, index, note);
  if (const ShortRead* read = link.short_read()) {
    if (!log_.On(LogLevel::kWarning)) return;
    // One format string: pieces of a short literal would land in the code as immediates, where packaging
    // checks read them as misspelt words.
    char text[320];
    std::snprintf(
        text, sizeof text,
        "short read on %s of slot %u: asked %u bytes, delivered %u where %u were owed (%s); the call "
        "succeeds with the bytes that came",
        EndpointName(read->endpoint).c_str(), index, read->asked, read->delivered, read->expected,
        read->what.c_str());
    log_.Write(LogLevel::kWarning, index, text);
  }
}

void Registry::TransferFailed(uint32_t index, const Link& link) {
  const TransferFailure& failure = link.failure();
  if (!failure.text.empty()) {
    std::lock_guard<std::mutex> lock(lock_);
    Fail(index, failure.error == LIBUSB_ERROR_NO_DEVICE ? FailureKind::kNoDevice : FailureKind::kOther,
         failure.text);
    return;
  }
  const bool in = (failure.endpoint & 0x80) != 0;
  const std::string where = EndpointName(failure.endpoint);
  const std::string progress = std::to_string(failure.done) + " of " + std::to_string(failure.asked) +
                               " bytes " + (in ? "came" : "went");
  std::lock_guard<std::mutex> lock(lock_);
  switch (failure.error) {
    case LIBUSB_ERROR_TIMEOUT: {
      std::string text = "timed out after " + std::to_string(failure.timeout_ms) +
                         " ms (QUORVIN_USB_TIMEOUT_MS) " + (in ? "waiting for " : "sending on ") + where +
                         ": " + progress;
      const NumberChoice timeout = ConfiguredTimeout();
      if (timeout.malformed)
        text += "; QUORVIN_USB_TIMEOUT_MS=\"" + timeout.given + "\" is malformed, so the default applies";
      Fail(index, FailureKind::kTimeout, text);
      return;
    }
    case LIBUSB_ERROR_PIPE:
      Fail(index, FailureKind::kStall,
           "the instrument stalled " + where + " (" + progress + "); " + failure.halt);
      return;
    case LIBUSB_ERROR_NO_DEVICE:
      Fail(index, FailureKind::kNoDevice,
           "the instrument was unplugged during a transfer on " + where + " (" + progress + ")");
      return;
    default:
      Fail(index, FailureKind::kOther,
           where + " failed: " + libusb_strerror(static_cast<libusb_error>(failure.error)) + " (" + progress +
               ")");
  }
}

LastFailure Registry::Failure(uint32_t index) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = failures_.find(index);
  return it == failures_.end() ? LastFailure() : it->second;
}

// Keeps a link from being destroyed under the thread using it: Refresh and LinkFor ask here before
// they erase. Expects lock_ to be held.
bool Registry::Held(const Link* link) const {
  return std::any_of(holds_.begin(), holds_.end(),
                     [link](const auto& entry) { return entry.second.held && entry.second.link == link; });
}

// links_ is keyed by device pointer. Each link has its own reference, so dropping the old list
// first cannot free a device that a link still uses or let its address be reused.
void Registry::Refresh() {
  ReleaseFound(found_);
  found_ = FindInstruments(context_, ConfiguredIds().ids);
  stale_ = false;
  std::vector<std::string> ports;
  for (const Found& found : found_)
    ports.push_back(PortPath(found) + " address " + std::to_string(found.address));
  // The first enumeration has nothing to compare with, so it is not reported.
  if (enumerated_once_ && ports != enumerated_ && log_.On(LogLevel::kInfo)) {
    auto list = [](const std::vector<std::string>& paths) {
      std::string text;
      for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
      return text.empty() ? std::string("none") : text;
    };
    log_.Write(LogLevel::kInfo, kNoIndex,
               "enumerated again: instruments at " + list(ports) + " (before: " + list(enumerated_) + ")");
  }
  enumerated_ = ports;
  enumerated_once_ = true;
  // Links of devices that left the list (or were found gone) go, unless a thread is using one right now.
  for (auto it = links_.begin(); it != links_.end();) {
    const bool listed = std::any_of(found_.begin(), found_.end(),
                                    [&](const Found& found) { return found.device == it->first; });
    if ((!listed || it->second->gone()) && !Held(it->second.get())) {
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
}

Link* Registry::LinkFor(libusb_device* device, uint32_t index, OpenError& error) {
  error = OpenError();
  auto it = links_.find(device);
  if (it != links_.end() && !it->second->gone()) return it->second.get();
  if (it != links_.end()) {
    if (Held(it->second.get())) {  // gone, and another thread still finishing with it: dropped at its close
      error.error = LIBUSB_ERROR_NO_DEVICE;
      return nullptr;
    }
    links_.erase(it);
  }
  std::unique_ptr<Link> link;
  // The first open of the device in this process: it also looks for halts and discards what an earlier
  // program left queued (usb_link.h).
  if (Link::Open(context_, device, trace_.get(), ConfiguredDetach(), link, error) != 0) return nullptr;
  Link* result = link.get();
  if (log_.On(LogLevel::kInfo)) {
    const auto found =
        std::find_if(found_.begin(), found_.end(), [&](const Found& f) { return f.device == device; });
    if (found != found_.end())
      log_.Write(LogLevel::kInfo, index,
                 "opened " + NodeOf(*found) + " (bus " + std::to_string(found->bus) + " port " +
                     PortPath(*found) + ", id " + FormatId(found->id) + ")");
    const Endpoints& endpoints = result->endpoints();
    log_.Write(LogLevel::kInfo, index,
               "claimed interface " + std::to_string(endpoints.interface) + " (" +
                   EndpointName(endpoints.out) + ", " + EndpointName(endpoints.in) + ")");
  }
  LogLinkEvents(index, *result);
  links_[device] = std::move(link);
  return result;
}

uint32_t Registry::Open(uint32_t index) {
  std::unique_lock<std::mutex> lock(lock_);
  if (!EnsureContext()) {
    if (index == kBitmapIndex) return 0;
    Fail(index, FailureKind::kOther,
         std::string("libusb cannot start: ") + libusb_strerror(static_cast<libusb_error>(context_error_)));
    return kFailed;
  }
  if (index == kBitmapIndex) {
    Refresh();
    uint32_t bitmap = 0;
    for (uint32_t slot = 0; slot < std::min<std::size_t>(found_.size(), kSlots); ++slot)
      bitmap |= QUORVINDEV_SLOT_BITS(slot, QUORVINDEV_SLOT_PRESENT);
    return bitmap;
  }
  Hold& hold = holds_[index];
  const auto me = std::this_thread::get_id();
  if (hold.held && hold.holder == me) {  // opened twice without a close
    Fail(index, FailureKind::kOther, "slot " + std::to_string(index) + " was opened again before its close");
    return kFailed;
  }
  if (hold.held || !hold.waiting.empty()) {
    const uint64_t ticket = next_ticket_++;
    hold.waiting.push_back(ticket);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ConfiguredTimeoutMs());
    const bool turn =
        released_.wait_until(lock, deadline, [&] { return !hold.held && hold.waiting.front() == ticket; });
    hold.waiting.erase(std::find(hold.waiting.begin(), hold.waiting.end(), ticket));
    if (!turn) {
      released_.notify_all();  // the next in line may be free to go now
      Forget(index);
      Fail(index, FailureKind::kBusy,
           "another thread of this program held slot " + std::to_string(index) + " for longer than " +
               std::to_string(ConfiguredTimeoutMs()) + " ms (QUORVIN_USB_TIMEOUT_MS)");
      return kFailed;
    }
  }
  if (stale_ || index >= found_.size()) Refresh();
  OpenError error;
  Link* link = index < found_.size() ? LinkFor(found_[index].device, index, error) : nullptr;
  if (link == nullptr) {
    released_.notify_all();
    Forget(index);
    if (index >= found_.size()) {
      Fail(index, FailureKind::kNoInstrument,
           "no instrument at slot " + std::to_string(index) + " (" + std::to_string(found_.size()) +
               " found with the ids searched; is it plugged in and switched on?)");
    } else {
      Fail(index, KindOfError(error), ExplainOpenError(error, found_[index]));
    }
    return kFailed;
  }
  failures_.erase(index);
  hold.held = true;
  hold.holder = me;
  hold.link = link;
  link->BeginTransaction(ConfiguredReadAhead(), ConfiguredRecoverMs());
  LogLinkEvents(index, *link);
  log_.Write(LogLevel::kDebug, index, "transaction opened");
  return index;
}

void Registry::Close(uint32_t index) {
  Link* link = HeldLink(index);
  if (link == nullptr) return;  // not open, or held by another thread: not ours to close
  // Outside the lock: the link is this thread's while it holds the index. After a failure, this is where
  // the call recovers, before it returns.
  const std::string recovery = link->EndTransaction();
  LogLinkEvents(index, *link);
  std::lock_guard<std::mutex> lock(lock_);
  if (!recovery.empty()) {
    log_.Write(LogLevel::kWarning, index, recovery);
    const auto failure = failures_.find(index);
    if (failure != failures_.end()) failure->second.text += "; then " + recovery;
  }
  Hold& hold = holds_[index];
  log_.Write(LogLevel::kDebug, index, "transaction closed");
  if (link->gone()) {
    stale_ = true;
    log_.Write(LogLevel::kInfo, index,
               "the instrument was unplugged: its handle is closed, the next open enumerates again");
    links_.erase(link->device());  // dropped; the next open enumerates again
  }
  hold.held = false;
  hold.holder = std::thread::id();
  hold.link = nullptr;
  released_.notify_all();
  Forget(index);
}

void Registry::Forget(uint32_t index) {
  // Indexes come from the caller, any of 2^32: keep only those in use.
  const auto it = holds_.find(index);
  if (it != holds_.end() && !it->second.held && it->second.waiting.empty()) holds_.erase(it);
}

// The pointer stays usable after the lock is dropped: Refresh and LinkFor leave held links alone,
// and just the holding thread passes this test.
Link* Registry::HeldLink(uint32_t index) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = holds_.find(index);
  if (it == holds_.end() || !it->second.held || it->second.holder != std::this_thread::get_id())
    return nullptr;
  return it->second.link;
}

int32_t Registry::Write(uint32_t index, const void* data, uint32_t* count) {
  if (count == nullptr || (data == nullptr && *count != 0)) return 0;
  Link* link = HeldLink(index);
  if (link == nullptr) return 0;
  const uint32_t asked = *count;
  const bool written = link->Write(data, *count, ConfiguredTimeoutMs());
  LogLinkEvents(index, *link);
  if (written) {
    if (log_.On(LogLevel::kDebug))
      log_.Write(LogLevel::kDebug, index,
                 "wrote " + std::to_string(*count) + " of " + std::to_string(asked) + " bytes");
    return 1;
  }
  if (link->failure().error != 0 || !link->failure().text.empty()) TransferFailed(index, *link);
  return 0;
}

int32_t Registry::Read(uint32_t index, void* buffer, uint32_t* count) {
  if (count == nullptr || (buffer == nullptr && *count != 0)) return 0;
  Link* link = HeldLink(index);
  if (link == nullptr) return 0;
  const uint32_t asked = *count;
  const bool read = link->Read(buffer, *count, ConfiguredTimeoutMs());
  LogLinkEvents(index, *link);
  if (read) {
    if (log_.On(LogLevel::kDebug))
      log_.Write(LogLevel::kDebug, index,
                 "read " + std::to_string(*count) + " of " + std::to_string(asked) + " bytes");
    return 1;
  }
  if (link->failure().error != 0) TransferFailed(index, *link);
  return 0;
}

}  // namespace usbdev
