#include "tools/quorvin/layer/output.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "tools/quorvin/layer/session.h"
#include "tools/quorvin/layer/text.h"

namespace tool {
namespace {

// The first failed write's reason; later writes fail with it, quietly, as it has been said once.
int g_failure = 0;

[[noreturn]] void WriteFailed(int error) {
  if (error == 0) error = EIO;  // the stream's error flag without a reason
  const bool first = g_failure == 0;
  if (first) g_failure = error;
  // A reader that went away: nothing more can be said to it, and the user closed it on purpose.
  if (g_failure == EPIPE) throw Failure("", 0);
  throw Failure(first ? "cannot write the output: " + SystemError(error) : "", 1);
}

}  // namespace

void OutText(const std::string& text) {
  if (g_failure != 0) WriteFailed(g_failure);
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout))
    WriteFailed(errno);
}

void Out(const std::string& line) {
  OutText(line + "\n");
}

void OutJson(const Json& json) {
  Out(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void FlushOutput() {
  if (g_failure != 0) WriteFailed(g_failure);
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) WriteFailed(errno);
}

Json JsonNumber(double value) {
  if (!std::isfinite(value)) return nullptr;
  if (value == std::trunc(value) && std::fabs(value) < 9e15) return static_cast<int64_t>(value);
  return value;
}

}  // namespace tool
