#include "devices/usb/usb_config.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace usbdev {
namespace {

// Exactly four hexadecimal digits.
bool ParseHex16(const std::string& text, uint16_t& value) {
  if (text.size() != 4) return false;
  unsigned result = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    result = result * 16 + digit;
  }
  value = static_cast<uint16_t>(result);
  return true;
}

}  // namespace

IdChoice ParseIds(const char* text) {
  IdChoice choice;
  choice.ids = {kDefaultId};
  if (text == nullptr || *text == '\0') return choice;
  choice.given = text;
  std::vector<UsbId> ids;
  std::istringstream items(choice.given);
  std::string item;
  bool good = true;
  while (good && std::getline(items, item, ',')) {
    const std::size_t colon = item.find(':');
    UsbId id;
    good = colon != std::string::npos && ParseHex16(item.substr(0, colon), id.vendor) &&
           ParseHex16(item.substr(colon + 1), id.product);
    if (good) ids.push_back(id);
  }
  // A trailing comma leaves an empty last item that getline does not report.
  if (!good || ids.empty() || choice.given.back() == ',') {
    choice.malformed = true;
    return choice;
  }
  choice.ids = ids;
  return choice;
}

unsigned ParseTimeoutMs(const char* text) {
  if (text == nullptr || text[0] < '0' || text[0] > '9') return kDefaultTimeoutMs;  // digits only
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 600000) return kDefaultTimeoutMs;
  return static_cast<unsigned>(value);
}

IdChoice ConfiguredIds() {
  return ParseIds(std::getenv("QUORVIN_USB_IDS"));
}

unsigned ConfiguredTimeoutMs() {
  return ParseTimeoutMs(std::getenv("QUORVIN_USB_TIMEOUT_MS"));
}

std::string FormatId(UsbId id) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", id.vendor, id.product);
  return text;
}

}  // namespace usbdev
