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
    // Moves the earlier digits one place up: "4348" goes 4, 0x43, 0x434, 0x4348. Four digits
    // cannot exceed 16 bits.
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
    // The colon is tested first because npos + 1 would wrap to 0. A second colon fails by length:
    // "4348:5537:1" leaves "5537:1" as the product.
    good = colon != std::string::npos && ParseHex16(item.substr(0, colon), id.vendor) &&
           ParseHex16(item.substr(colon + 1), id.product);
    if (good) ids.push_back(id);
  }
  // A trailing comma leaves an empty last item that getline does not report.
  if (!good || ids.empty() || choice.given.back() == ',') {
    // One bad item discards the good ones as well: "4348:5537,12" gives the default alone.
    choice.malformed = true;
    return choice;
  }
  choice.ids = ids;
  return choice;
}

NumberChoice ParseNumber(const char* text, unsigned least, unsigned most, unsigned fallback) {
  NumberChoice choice;
  choice.value = fallback;
  if (text == nullptr || *text == '\0') return choice;
  choice.given = text;
  // Digits only, and few enough that they cannot overflow (the largest bound has 6 digits).
  const bool digits =
      choice.given.size() <= 9 && choice.given.find_first_not_of("0123456789") == std::string::npos;
  // Base 10 is fixed, so "010" is ten, not octal.
  const unsigned long value = digits ? std::strtoul(text, nullptr, 10) : 0;
  // Rejected text counts as 0, which is in range where `least` is 0, so `digits` must be tested as
  // well.
  if (!digits || value < least || value > most) {
    choice.malformed = true;
    return choice;
  }
  choice.value = static_cast<unsigned>(value);
  return choice;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kNone:
      return "none";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  return "none";
}

LogChoice ParseLogLevel(const char* text) {
  LogChoice choice;
  if (text == nullptr || *text == '\0') return choice;
  choice.given = text;
  std::string lower = choice.given;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (LogLevel level : {LogLevel::kNone, LogLevel::kWarning, LogLevel::kInfo, LogLevel::kDebug})
    if (lower == LevelName(level)) {
      choice.level = level;
      return choice;
    }
  choice.malformed = true;
  return choice;
}

// The quotes make a stray space in the value visible.
std::string Malformed::Text() const {
  return variable + "=\"" + given + "\" is malformed (expected " + expected + ") and is ignored";
}

namespace {

NumberChoice Number(const char* variable, unsigned least, unsigned most, unsigned fallback, const char* unit,
                    std::vector<Malformed>& malformed) {
  NumberChoice choice = ParseNumber(std::getenv(variable), least, most, fallback);
  if (choice.malformed)
    malformed.push_back({variable, choice.given,
                         std::string("a whole number of ") + unit + " from " + std::to_string(least) +
                             " to " + std::to_string(most) + ", in decimal digits only; the default is " +
                             std::to_string(fallback)});
  return choice;
}

}  // namespace

Settings ReadSettings() {
  Settings settings;
  settings.ids = ConfiguredIds();
  if (settings.ids.malformed)
    settings.malformed.push_back(
        {"QUORVIN_USB_IDS", settings.ids.given, "vvvv:pppp[,vvvv:pppp...] in hexadecimal"});
  settings.timeout_ms =
      Number("QUORVIN_USB_TIMEOUT_MS", 1, 600000, kDefaultTimeoutMs, "milliseconds", settings.malformed);
  settings.recover_ms =
      Number("QUORVIN_USB_RECOVER_MS", 0, 600000, kDefaultRecoverMs, "milliseconds", settings.malformed);
  settings.read_ahead =
      Number("QUORVIN_USB_READ_AHEAD", 0, 256, kDefaultReadAhead, "transfers", settings.malformed);
  settings.detach = ParseNumber(std::getenv("QUORVIN_USB_DETACH"), 0, 1, 0);
  if (settings.detach.malformed)
    settings.malformed.push_back({"QUORVIN_USB_DETACH", settings.detach.given, "0 or 1; the default is 0"});
  const char* trace = std::getenv("QUORVIN_USB_TRACE");
  settings.trace = trace != nullptr ? trace : "";
  settings.snaplen =
      Number("QUORVIN_USB_TRACE_SNAPLEN", 0, 65536, kDefaultSnaplen, "bytes", settings.malformed);
  settings.trace_max_mb =
      Number("QUORVIN_USB_TRACE_MAX_MB", 1, 65536, kDefaultTraceMaxMb, "MiB", settings.malformed);
  settings.trace_files =
      Number("QUORVIN_USB_TRACE_FILES", 1, 1000, kDefaultTraceFiles, "files", settings.malformed);
  settings.log = ParseLogLevel(std::getenv("QUORVIN_USB_LOG"));
  if (settings.log.malformed)
    settings.malformed.push_back({"QUORVIN_USB_LOG", settings.log.given,
                                  "none, warning, info or debug, in any case; the default is warning"});
  return settings;
}

IdChoice ConfiguredIds() {
  return ParseIds(std::getenv("QUORVIN_USB_IDS"));
}

NumberChoice ConfiguredTimeout() {
  // These bounds repeat those in ReadSettings and must change together with them, or the two would
  // disagree on the same text.
  return ParseNumber(std::getenv("QUORVIN_USB_TIMEOUT_MS"), 1, 600000, kDefaultTimeoutMs);
}

unsigned ConfiguredTimeoutMs() {
  return ConfiguredTimeout().value;
}

unsigned ConfiguredRecoverMs() {
  return ParseNumber(std::getenv("QUORVIN_USB_RECOVER_MS"), 0, 600000, kDefaultRecoverMs).value;
}

unsigned ConfiguredReadAhead() {
  // Only the value is returned, so malformed text yields the default here without any mark.
  return ParseNumber(std::getenv("QUORVIN_USB_READ_AHEAD"), 0, 256, kDefaultReadAhead).value;
}

bool ConfiguredDetach() {
  return ParseNumber(std::getenv("QUORVIN_USB_DETACH"), 0, 1, 0).value == 1;
}

std::string FormatId(UsbId id) {
  char text[16];
  // Pads with zeros to the four digits that ParseIds demands: vendor 0x1a prints as 001a.
  std::snprintf(text, sizeof text, "%04x:%04x", id.vendor, id.product);
  return text;
}

}  // namespace usbdev
