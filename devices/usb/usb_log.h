// QUORVIN_USB_LOG=warning|info|debug: one line per event on stderr, with the time (UTC, microseconds) and
// the device index, as libusb's LIBUSB_DEBUG does for libusb's own events:
//   quorvindev 2026-12-25T12:50:01.123456Z warning [0]: timed out after 5 ms (QUORVIN_USB_TIMEOUT_MS) ...
//   warning  a failed transfer (timeout, stall, unplug), an index that cannot be opened, a malformed
//            setting, a trace that cannot be written
//   info     a device opened and its interface claimed, a stall cleared, the instruments enumerated again
//            and found changed, the trace started
//   debug    every transaction's open and close, every write and read with its lengths
#pragma once

#include <cstdint>
#include <string>

#include "devices/usb/usb_config.h"

namespace usbdev {

inline constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

class Log {
 public:
  void SetLevel(LogLevel level) { level_ = level; }
  bool On(LogLevel level) const { return level_ != LogLevel::kNone && level <= level_; }
  // One line, when `level` is on; `index` kNoIndex for events of no index.
  void Write(LogLevel level, uint32_t index, const std::string& text) const;

 private:
  LogLevel level_ = LogLevel::kNone;
};

}  // namespace usbdev
