// QUORVIN_USB_LOG=none|warning|info|debug (in any case; warning when unset): one line per event on stderr,
// with the time (UTC, microseconds), the process and thread, and the device index, as libusb's LIBUSB_DEBUG
// does for libusb's own events:
//   quorvindev 2026-12-25T12:50:01.123456Z pid 4242 tid 4243 warning [0]: timed out after 5 ms ...
//   warning  what the caller's result cannot tell: a short read, bytes discarded that an earlier command or
//            program left, a halt found or cleared, a reset; and a failed transfer (timeout, stall, unplug),
//            an index that cannot be opened, a malformed setting, a trace that cannot be written
//   info     a device opened and its interface claimed, a kernel driver detached, the instruments
//            enumerated again and found changed, the trace started or moved to its next file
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
  LogLevel level_ = LogLevel::kWarning;
};

}  // namespace usbdev
