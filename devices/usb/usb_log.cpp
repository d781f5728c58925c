#include "devices/usb/usb_log.h"

#include <cstdio>
#include <ctime>

namespace usbdev {

void Log::Write(LogLevel level, uint32_t index, const std::string& text) const {
  if (!On(level)) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char when[40];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  const char* name = level == LogLevel::kWarning ? "warning" : level == LogLevel::kInfo ? "info" : "debug";
  const std::string where = index == kNoIndex ? std::string() : " [" + std::to_string(index) + "]";
  // One fprintf per line: stdio locks the stream, so that lines of several threads never mix.
  std::fprintf(stderr, "quorvindev %s.%06ldZ %s%s: %s\n", when, now.tv_nsec / 1000, name, where.c_str(),
               text.c_str());
}

}  // namespace usbdev
