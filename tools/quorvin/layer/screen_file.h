// The instrument's screen into a file, the safe way.
//
// ZRScreenShoot writes the screen to a file it names; the tool lets it write a private temporary file (in
// TMPDIR, made exclusively under an unpredictable name), checks what it wrote, and only then puts the image
// at the user's path the one way a user's file is written (files/user_file.h: a regular file replaced
// atomically with its mode and owner, a symlink followed, a file with several names rewritten in place, a
// character device written through, a FIFO, a socket or a folder refused). A NAME.png gets a PNG of the
// screen, any other name the BMP exactly as the library writes it. The target is examined before the capture,
// so that a refusal comes first; SIGINT and SIGTERM remove the capture's temporary file, and are held while
// the image is put in place. File-side failures are reported for the user's path with the system's reason,
// never blamed on the instrument.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/quorvin/layer/session.h"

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
