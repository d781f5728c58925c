#include "devices/usb/usb_log.h"

#include <sys/syscall.h>
#include <unistd.h>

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
  const std::string where = index == kNoIndex ? std::string() : " [" + std::to_string(index) + "]";
  // The kernel's thread id, as ps -L and gdb show it: lines of two threads or two processes tell apart.
  const long thread = syscall(SYS_gettid);
  // One fprintf per line: stdio locks the stream, so that lines of several threads never mix.
  std::fprintf(stderr, "quorvindev %s.%06ldZ pid %ld tid %ld %s%s: %s\n", when, now.tv_nsec / 1000,
               static_cast<long>(getpid()), thread, LevelName(level), where.c_str(), text.c_str());
}

}  // namespace usbdev
