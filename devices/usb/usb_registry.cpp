#include "devices/usb/usb_registry.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "devices/usb/usb_config.h"
#include "quorvindev.h"

namespace usbdev {
namespace {

constexpr uint32_t kFailed = QUORVINDEV_OPEN_FAILED;
constexpr uint32_t kBitmapIndex = QUORVINDEV_SLOT_QUERY;
constexpr uint32_t kSlots = QUORVINDEV_SLOT_COUNT;
constexpr unsigned kDefaultReadAhead = 32;

// QUORVIN_USB_READ_AHEAD: how many IN transfers stay queued during a block read; 0 turns read-ahead off.
unsigned ReadAheadDepth() {
  const char* text = std::getenv("QUORVIN_USB_READ_AHEAD");
  if (text == nullptr || *text == '\0') return kDefaultReadAhead;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return *end == '\0' && value <= 256 ? static_cast<unsigned>(value) : kDefaultReadAhead;
}

}  // namespace

Registry& Registry::The() {
  static Registry registry;
  return registry;
}

Registry::~Registry() {
  links_.clear();
  ReleaseFound(found_);
  if (context_ != nullptr) libusb_exit(context_);
}

bool Registry::EnsureContext() {
  if (context_ != nullptr) return true;
  context_error_ = libusb_init(&context_);
  if (context_error_ != 0) context_ = nullptr;
  return context_ != nullptr;
}

bool Registry::Held(const Link* link) const {
  return std::any_of(holds_.begin(), holds_.end(),
                     [link](const auto& entry) { return entry.second.held && entry.second.link == link; });
}

void Registry::Refresh() {
  ReleaseFound(found_);
  found_ = FindInstruments(context_, ConfiguredIds().ids);
  stale_ = false;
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

Link* Registry::LinkFor(libusb_device* device, int& error) {
  auto it = links_.find(device);
  if (it != links_.end() && !it->second->gone()) return it->second.get();
  if (it != links_.end()) {
    if (Held(it->second.get())) {  // gone, and another thread still finishing with it: dropped at its close
      error = LIBUSB_ERROR_NO_DEVICE;
      return nullptr;
    }
    links_.erase(it);
  }
  std::unique_ptr<Link> link;
  error = Link::Open(context_, device, link);
  if (error != 0) return nullptr;
  Link* result = link.get();
  links_[device] = std::move(link);
  return result;
}

uint32_t Registry::Open(uint32_t index) {
  std::unique_lock<std::mutex> lock(lock_);
  if (!EnsureContext()) return index == kBitmapIndex ? 0 : kFailed;
  if (index == kBitmapIndex) {
    Refresh();
    uint32_t bitmap = 0;
    for (uint32_t slot = 0; slot < std::min<std::size_t>(found_.size(), kSlots); ++slot)
      bitmap |= QUORVINDEV_SLOT_BITS(slot, QUORVINDEV_SLOT_PRESENT);
    return bitmap;
  }
  Hold& hold = holds_[index];
  const auto me = std::this_thread::get_id();
  if (hold.held && hold.holder == me) return kFailed;  // opened twice without a close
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
      return kFailed;
    }
  }
  if (stale_ || index >= found_.size()) Refresh();
  int error = LIBUSB_ERROR_NOT_FOUND;
  Link* link = index < found_.size() ? LinkFor(found_[index].device, error) : nullptr;
  if (link == nullptr) {
    released_.notify_all();
    Forget(index);
    return kFailed;
  }
  hold.held = true;
  hold.holder = me;
  hold.link = link;
  link->BeginTransaction(ReadAheadDepth());
  return index;
}

void Registry::Close(uint32_t index) {
  Link* link = HeldLink(index);
  if (link == nullptr) return;  // not open, or held by another thread: not ours to close
  link->EndTransaction();       // outside the lock: the link is this thread's while it holds the index
  std::lock_guard<std::mutex> lock(lock_);
  Hold& hold = holds_[index];
  if (link->gone()) {
    stale_ = true;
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
  return link->Write(data, *count, ConfiguredTimeoutMs()) ? 1 : 0;
}

int32_t Registry::Read(uint32_t index, void* buffer, uint32_t* count) {
  if (count == nullptr || (buffer == nullptr && *count != 0)) return 0;
  Link* link = HeldLink(index);
  if (link == nullptr) return 0;
  return link->Read(buffer, *count, ConfiguredTimeoutMs()) ? 1 : 0;
}

}  // namespace usbdev
