// What the environment says about the USB side. Read by the device library only; the core library reads
// nothing. Every variable that is set but not understood is ignored as a whole (its default is kept) and
// reported: in QuorvinUsbReport, in QuorvinUsbReportJson, in the explanation of a failure that it may have
// caused, and as a warning of QUORVIN_USB_LOG.
//
//   QUORVIN_USB_IDS=vvvv:pppp[,vvvv:pppp...]   hexadecimal ids; default 4348:5537
//   QUORVIN_USB_TIMEOUT_MS=n                  every transfer's timeout and the longest wait for an index
//                                             that another thread holds; default 1000, 1 to 600000
//   QUORVIN_USB_RECOVER_MS=n                  how long a failing call waits for what the instrument still
//                                             owes (a late reply, the rest of a block); default 1000, 0 to
//                                             600000
//   QUORVIN_USB_READ_AHEAD=n                  IN transfers kept queued during a block read; default 32,
//                                             0 (off) to 256
//   QUORVIN_USB_DETACH=0|1                    1: detach a kernel driver bound to the instrument's interface
//                                             (libusb's auto-detach, reattached at the close); default 0
//   QUORVIN_USB_TRACE=FILE                    record every transfer in FILE (pcap, usbmon link type)
//   QUORVIN_USB_TRACE_SNAPLEN=n               data bytes kept per record; default 4096, 0 to 65536
//   QUORVIN_USB_TRACE_MAX_MB=n                the trace stops at this size (with QUORVIN_USB_TRACE_FILES
//                                             above 1: the size of one file); default 64, 1 to 65536
//   QUORVIN_USB_TRACE_FILES=n                 a ring of n files (FILE with .0, .1, ... before its
//                                             extension), the oldest overwritten; default 1, 1 to 1000
//   QUORVIN_USB_LOG=none|warning|info|debug   one line per event on stderr, in any case; default warning
//
// Numbers are decimal digits only: no sign, no space, no unit ("5 " and "5ms" are malformed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbdev {

struct UsbId {
  uint16_t vendor = 0;
  uint16_t product = 0;
  bool operator==(const UsbId&) const = default;
};

inline constexpr UsbId kDefaultId{0x4348, 0x5537};
inline constexpr unsigned kDefaultTimeoutMs = 1000;
inline constexpr unsigned kDefaultRecoverMs = 1000;
inline constexpr unsigned kDefaultReadAhead = 32;
inline constexpr unsigned kDefaultSnaplen = 4096;
inline constexpr unsigned kDefaultTraceMaxMb = 64;
inline constexpr unsigned kDefaultTraceFiles = 1;

struct IdChoice {
  std::vector<UsbId> ids;  // never empty
  std::string given;       // the variable's text, empty when unset
  bool malformed = false;  // the text was set but not understood: `ids` holds the default
};

// A number setting: its value in force, and what was given.
struct NumberChoice {
  unsigned value = 0;
  std::string given;       // the variable's text, empty when unset
  bool malformed = false;  // set but not understood: `value` holds the default
};

enum class LogLevel { kNone = 0, kWarning = 1, kInfo = 2, kDebug = 3 };
const char* LevelName(LogLevel level);  // "none", "warning", "info", "debug"

struct LogChoice {
  LogLevel level = LogLevel::kWarning;
  std::string given;
  bool malformed = false;
};

// A setting that is set but not understood: "QUORVIN_USB_TIMEOUT_MS=\"5 \" is malformed (expected ...)".
struct Malformed {
  std::string variable;
  std::string given;
  std::string expected;  // "a whole number of milliseconds from 1 to 600000"
  std::string Text() const;
};

// Parses a QUORVIN_USB_IDS value; null or empty gives the default.
IdChoice ParseIds(const char* text);
// Decimal digits only, from `least` to `most`; null or empty gives `fallback`, anything else not in range
// gives `fallback` marked malformed.
NumberChoice ParseNumber(const char* text, unsigned least, unsigned most, unsigned fallback);
// none, warning, info or debug in any case; null or empty gives warning, anything else warning marked
// malformed.
LogChoice ParseLogLevel(const char* text);

// The settings as the environment gives them now.
struct Settings {
  IdChoice ids;
  NumberChoice timeout_ms;
  NumberChoice recover_ms;
  NumberChoice read_ahead;
  NumberChoice detach;  // 0 or 1
  std::string trace;    // the file, empty: off
  NumberChoice snaplen;
  NumberChoice trace_max_mb;
  NumberChoice trace_files;
  LogChoice log;
  std::vector<Malformed> malformed;  // every variable above that is set but not understood, in this order
};
Settings ReadSettings();

IdChoice ConfiguredIds();
NumberChoice ConfiguredTimeout();
unsigned ConfiguredTimeoutMs();
unsigned ConfiguredRecoverMs();
unsigned ConfiguredReadAhead();
bool ConfiguredDetach();

std::string FormatId(UsbId id);  // "4348:5537"

}  // namespace usbdev
