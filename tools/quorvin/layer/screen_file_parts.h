// The pieces that the screen file's two platform halves share (screen_file_posix.cpp,
// screen_file_windows.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/quorvin/layer/screen_file.h"
#include "tools/quorvin/layer/session.h"

namespace tool::screen_parts {

[[noreturn]] void CannotWrite(const std::string& target, const std::string& reason);
[[noreturn]] void CaptureFailed(const Session& session);
std::string Folder(const std::string& file);
std::string BaseName(const std::string& file);
// The bytes that go to the target: the BMP as the library wrote it, or its PNG.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& bitmap, bool png);

// What each platform does: the screen through a private temporary file, its file-side failures reported
// for `target` (the user's file), or for the capture alone when it is empty.
std::vector<uint8_t> CaptureOnThisSystem(const Session& session, const std::string& target);

}  // namespace tool::screen_parts
