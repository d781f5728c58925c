// The instrument's screen into a file, the safe way.
//
// ZRScreenShoot writes the screen to a file it names; the tool lets it write a temporary file, checks what
// it wrote, and only then puts the image in place:
//   a new name or a regular file   replaced atomically: the temporary file is made exclusively under an
//                                  unpredictable name in the target's folder, flushed and renamed over the
//                                  target; an existing file keeps its mode (and owner, where permitted)
//   a symlink                      followed to its final target, which is then treated as above
//   a file with several names      (hard links) rewritten in place, so that every name sees the new image
//   a character device             (/dev/null, a printer) written straight through
//   anything else                  (a FIFO, a socket, a folder) refused
// A NAME.png gets a PNG of the screen, any other name the BMP exactly as the library writes it. On every
// failure, SIGINT and SIGTERM included, the temporary file is removed and the target is left as it was. The
// file side is checked before the capture (can the folder take a file?) and after it, and its failures are
// reported with the system's reason, never blamed on the instrument.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/quorvin/session.h"

namespace tool {

inline constexpr std::size_t kScreenBitmapBytes = QUORVIN_SCREENSHOT_FILE_SIZE;

// The screen as the library writes it (a 24-bit BMP of 320 x 240), by way of a private temporary file.
std::vector<uint8_t> CaptureScreen(const Session& session);

struct SavedScreen {
  bool png;
  std::size_t bytes;
};
// Saves the screen to `target` as set out above.
SavedScreen SaveScreen(const Session& session, const std::string& target);

// Whether `target` names a PNG (ends in .png, any case).
bool NamesPng(const std::string& target);

}  // namespace tool
