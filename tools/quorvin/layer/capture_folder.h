// A private folder for the files the library writes for a long-running front end (the panel server's screen
// captures): made in the temporary folder (TMPDIR; on Windows TMP or TEMP) under a name nobody can guess,
// readable by its owner alone, and removed with everything in it when the object goes, also after a stop by
// a signal or a console event. The library is handed each file's name by ansi_folder.h's rule (on Windows the
// folder's 8.3 short name where its long name has no ANSI form); when the folder has no name it can open,
// every capture is refused with the folder and the cause, never blamed on the instrument.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// A capture folder's name: this prefix, the process id of its maker, a dash and a part nobody can guess, so
// that a later server can tell the folders of servers that are gone from those that run (serve/leftovers.h).
inline const std::string kCaptureFolderPrefix = "quorvin-serve-";

class CaptureFolder {
 public:
  CaptureFolder();  // fails (Failure) when the folder cannot be made
  ~CaptureFolder();
  CaptureFolder(const CaptureFolder&) = delete;
  CaptureFolder& operator=(const CaptureFolder&) = delete;

  // The name to hand the library for the file `leaf` (a plain ASCII name) in the folder, any earlier file of
  // that name removed; fails (std::runtime_error) naming the folder and the cause when there is none.
  std::string LibraryName(const std::string& leaf) const;
  // The first `limit` bytes of the file `leaf`, which is removed; nullopt when the library made none.
  std::optional<std::vector<uint8_t>> Take(const std::string& leaf, std::size_t limit) const;
  // The folder, for messages (UTF-8).
  std::string name() const;

 private:
  std::filesystem::path folder_;
  std::string ansi_;     // the folder's name for the library
  std::string refusal_;  // why it has none
};

}  // namespace tool
