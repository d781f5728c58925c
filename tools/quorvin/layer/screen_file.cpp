/*
 * Captures the instrument's screen and puts it at the user's path as a BMP or PNG. SaveScreen
 * settles the format and the target first, then has the platform half fetch the bitmap, encodes it
 * and writes it, so a refused name costs no capture. The path, encoding and failure helpers are
 * shared with the platform halves.
 */
#include "tools/quorvin/layer/screen_file.h"

#include <algorithm>
#include <cctype>

#include "files/user_file.h"
#include "tools/quorvin/layer/operations.h"
#include "tools/quorvin/layer/png.h"
#include "tools/quorvin/layer/screen_file_parts.h"
#include "tools/quorvin/layer/signals.h"

namespace tool {
namespace screen_parts {

[[noreturn]] void CannotWrite(const std::string& target, const std::string& reason) {
  throw Failure("cannot write " + target + ": " + reason);
}

[[noreturn]] void CaptureFailed(const Session& session) {
  throw Failure("ZRScreenShoot could not read the screen of " + Slot(session));
}

std::string Folder(const std::string& file) {
  const std::size_t slash = file.find_last_of(
#if defined(_WIN32)
      "\\/"
#else
      "/"
#endif
  );
  // 'a.bmp' gives '.', '/a.bmp' gives '/' and not an empty name, and '/home/a.bmp' gives '/home'.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? file.substr(0, 1) : file.substr(0, slash);
}

std::string BaseName(const std::string& file) {
  const std::size_t slash = file.find_last_of("\\/");
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& bitmap, bool png) {
  return png ? BitmapToPng(bitmap.data(), bitmap.size()) : bitmap;
}

}  // namespace screen_parts

bool NamesPng(const std::string& target) {
  // Keeps the subtraction below from wrapping on a short name; '.png' alone passes and counts as a
  // PNG.
  if (target.size() < 4) return false;
  std::string end = target.substr(target.size() - 4);
  // The parameter is unsigned because tolower is undefined for the negative values that bytes
  // above 127 have where char is signed.
  std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return std::tolower(c); });
  return end == ".png";
}

std::vector<uint8_t> CaptureScreen(const Session& session) {
  return screen_parts::CaptureOnThisSystem(session, "");
}

SavedScreen SaveScreen(const Session& session, const std::string& target) {
  if (target.empty()) throw Failure("the screenshot needs a file name", 2);
  const bool png = NamesPng(target);
  if (png && !PngAvailable()) throw Failure("this build of the tool writes no PNG; name a .bmp file", 2);
  // The target is examined before the capture, so that a refusal comes first; the bytes are put in place
  // with SIGINT and SIGTERM held, so that a file rewritten in place is never left half-written.
  quorvin::files::Destination destination;
  std::string reason;
  if (!quorvin::files::Examine(target, destination, reason)) screen_parts::CannotWrite(target, reason);
  const std::vector<uint8_t> bytes =
      screen_parts::Encode(screen_parts::CaptureOnThisSystem(session, target), png);
  // Taken after the capture and the encoding, so signals are held for the write alone; it must
  // stay in scope until Put returns.
  const SignalsHeld held;
  if (!quorvin::files::Put(destination, bytes.data(), bytes.size(), reason))
    screen_parts::CannotWrite(target, reason);
  return {png, bytes.size()};
}

}  // namespace tool
