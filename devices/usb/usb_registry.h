// The device library's state: one libusb context, the instruments in index order, the opened links kept
// across the library's open/close pairs, and the per-index lock.
//
// The lock rule: a successful CH375OpenDevice(index) holds the index for the calling thread until its
// CH375CloseDevice(index). Writes and reads are accepted only from the thread that holds the index. An open
// of an index that another thread holds waits until it is closed, at most QUORVIN_USB_TIMEOUT_MS, and then
// fails; an open of an index that the calling thread already holds fails at once. Waiting threads get the
// index in the order they asked for it, so that none starves behind the others.
#pragma once

#include <libusb-1.0/libusb.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/usb/usb_config.h"
#include "devices/usb/usb_enumerate.h"
#include "devices/usb/usb_link.h"
#include "devices/usb/usb_log.h"
#include "devices/usb/usb_trace.h"

namespace usbdev {

// Why the last call on an index failed (the values of QUORVIN_USB_FAILURE_* in usb_report.h).
enum class FailureKind : int32_t {
  kNone = 0,
  kTimeout = 1,
  kStall = 2,
  kNoDevice = 3,
  kPermission = 4,
  kBusy = 5,
  kNoInstrument = 6,
  kOther = 7,
  kKernelDriver = 8,
};

struct LastFailure {
  FailureKind kind = FailureKind::kNone;
  std::string text;  // "timed out after 5 ms (QUORVIN_USB_TIMEOUT_MS) waiting for bulk IN 0x82 ..."
};

// Why an instrument cannot be opened, for a person ("permission denied on /dev/bus/usb/001/002: ..."), and
// the kind of failure it is (usb_report.cpp).
std::string ExplainOpenError(const OpenError& error, const Found& found);
FailureKind KindOfError(const OpenError& error);
std::string NodeOf(const Found& found);  // "/dev/bus/usb/001/002"

class Registry {
 public:
  static Registry& The();
  ~Registry();  // at unload: every link released, the context ended

  uint32_t Open(uint32_t index);
  void Close(uint32_t index);
  int32_t Write(uint32_t index, const void* data, uint32_t* count);
  int32_t Read(uint32_t index, void* buffer, uint32_t* count);
  // A text for a person: every matching device, its slot, and why it cannot be opened.
  std::string Report();
  // The same as one JSON object (usb_report.cpp).
  std::string ReportJson();
  // Why the last call on `index` failed since its last successful open; kind kNone when it did not.
  LastFailure Failure(uint32_t index);

 private:
  Registry() = default;
  struct Hold {
    bool held = false;
    std::thread::id holder;
    Link* link = nullptr;
    std::deque<uint64_t> waiting;  // tickets of the threads waiting for the index, first come first served
  };
  bool EnsureContext();  // these with lock_ held
  void Refresh();
  Link* LinkFor(libusb_device* device, uint32_t index, OpenError& error);
  void Fail(uint32_t index, FailureKind kind, const std::string& text);
  void TransferFailed(uint32_t index, const Link& link);
  // What the link did of its own, and a short read, as warnings of `index`.
  void LogLinkEvents(uint32_t index, Link& link);
  bool Held(const Link* link) const;
  Link* HeldLink(uint32_t index);
  void Forget(uint32_t index);  // drops the index's entry when nobody holds or waits for it

  std::mutex lock_;
  std::condition_variable released_;
  libusb_context* context_ = nullptr;
  int context_error_ = 0;
  std::vector<Found> found_;  // index order
  bool stale_ = true;
  std::map<libusb_device*, std::unique_ptr<Link>> links_;
  std::map<uint32_t, Hold> holds_;
  uint64_t next_ticket_ = 0;
  Settings settings_;  // as the environment gave them when the context started (the log, the trace)
  Log log_;
  std::unique_ptr<Trace> trace_;  // null when off; outlives every link, which records through it
  std::string trace_error_;       // why the trace asked for is not written
  std::map<uint32_t, LastFailure> failures_;
  std::vector<std::string> enumerated_;  // the port paths found by the last enumeration
  bool enumerated_once_ = false;
};

}  // namespace usbdev
