// What the environment says about the USB side: which vendor:product ids count as an instrument, and how long
// a transfer may take. Read by the device library only; the core library reads nothing.
//
//   QUORVIN_USB_IDS=vvvv:pppp[,vvvv:pppp...]   hexadecimal ids; default 4348:5537. A malformed value is
//                                             ignored as a whole (the default is kept) and reported.
//   QUORVIN_USB_TIMEOUT_MS=n                  every transfer's timeout and the longest wait for an index
//                                             that another thread holds; default 1000, 1 to 600000.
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

struct IdChoice {
  std::vector<UsbId> ids;  // never empty
  std::string given;       // the variable's text, empty when unset
  bool malformed = false;  // the text was set but not understood: `ids` holds the default
};

// Parses a QUORVIN_USB_IDS value; null or empty gives the default.
IdChoice ParseIds(const char* text);
// Parses a QUORVIN_USB_TIMEOUT_MS value; null, empty or malformed gives the default.
unsigned ParseTimeoutMs(const char* text);

IdChoice ConfiguredIds();
unsigned ConfiguredTimeoutMs();

std::string FormatId(UsbId id);  // "4348:5537"

}  // namespace usbdev
