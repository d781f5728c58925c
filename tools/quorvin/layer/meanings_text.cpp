#include "tools/quorvin/layer/meanings_text.h"

#include <cstdlib>
#include <sstream>

#include "quorvin_manifest.h"
#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/session.h"

namespace tool {
namespace {

using MeaningsFunction = uint32_t(QUORVIN_CALL*)(char*, uint32_t);

// Splits at each tab and keeps empty fields. Even an empty line gives one empty field, which is
// why ParseMeanings may read f[0] without a size check.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// At most ten characters, the length of the largest 32-bit value 4294967295. strtol must then stop
// at the terminator, so "12a" fails.
bool ToNumber(const std::string& text, long* number) {
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  *number = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && *number >= 0;
}

// An export the manifest does not list gets "", which matches none of the four family names, so
// its rows are left out of TablesText although MeaningOf still finds them.
std::string FamilyOf(std::string_view export_name) {
  const quorvin::manifest::Export* entry = quorvin::manifest::Lookup(export_name);
  if (entry == nullptr) return "";
  switch (entry->family) {
    case quorvin::manifest::Family::kOscilloscope:
      return "oscilloscope";
    case quorvin::manifest::Family::kMultimeter:
      return "multimeter";
    case quorvin::manifest::Family::kGenerator:
      return "generator";
    default:
      return "instrument";
  }
}

// The named values are looked up by control alone, so rows that differ only in variant repeat the
// same list. With code 7, sel "channel", text "scale" and two values, the line ends "(code 7): sel
// = channel; val = scale: 0 a, 1 b".
std::string ControlLine(const DeviceMeanings& meanings, const DeviceMeanings::ControlText& row) {
  std::string text = "  " + row.control + row.variant + " (code " + row.code + "): ";
  if (!row.sel.empty()) text += "sel = " + row.sel + "; val = ";
  text += row.text;
  const auto values = meanings.values.find(row.control);
  if (values != meanings.values.end()) {
    const char* separator = ": ";
    for (const auto& [value, label] : values->second) {
      text += separator + std::to_string(value) + " " + label;
      separator = ", ";
    }
  }
  return text + "\n";
}

}  // namespace

const char* const kOnTheVirtualInstrument =
    "What the virtual instrument makes of the numbers (a real instrument may read them otherwise):\n";
const char* const kNoMeaningFromTheLibrary =
    "The library gives these numbers no meaning; the instrument interprets them.";

// The first match wins where a value is listed twice; ControlLine prints both.
std::string DeviceMeanings::Label(std::string_view export_name, uint32_t value) const {
  const auto found = values.find(std::string(export_name));
  if (found == values.end()) return "";
  for (const auto& [number, label] : found->second)
    if (number == value) return label;
  return "";
}

DeviceMeanings ParseMeanings(const std::string& text) {
  DeviceMeanings meanings;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> f = Fields(line);
    long a = 0, b = 0;
    // The exact field count is part of each test, so a record with one tab too many is skipped
    // whole.
    if (f[0] == "control" && f.size() == 6) {
      meanings.controls.push_back({f[1], f[2], f[3], f[4], f[5]});
    } else if (f[0] == "value" && f.size() == 4 && ToNumber(f[2], &a)) {
      meanings.values[f[1]].emplace_back(static_cast<uint32_t>(a), f[3]);
    } else if (f[0] == "note" && f.size() == 3) {
      meanings.notes.emplace_back(f[1], f[2]);
    } else if (f[0] == "status" && f.size() == 5 && ToNumber(f[1], &a) && ToNumber(f[2], &b) && a + b <= 64 &&
               (b == 1 || b == 2 || b == 4)) {
      // Offset plus width may reach 64 at most: 60 with width 4 passes, 61 with width 4 does not.
      meanings.status.push_back({static_cast<int>(a), static_cast<int>(b), f[3], f[4]});
    } else if (f[0] == "setting" && f.size() == 3 && ToNumber(f[1], &a) && a + 4 <= QUORVIN_SETTINGS_SIZE) {
      meanings.settings.emplace_back(static_cast<int>(a), f[2]);
    }
  }
  return meanings;
}

DeviceMeanings MeaningsOfLibrary(void* device_library) {
  if (device_library == nullptr) return {};
  const auto function = reinterpret_cast<MeaningsFunction>(FindSymbol(device_library, "VirtualMeanings"));
  if (function == nullptr) return {};
  // The text may change between the two calls only if the library is not what it says: asked again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A null buffer of size 0 asks for the length alone; the cap of 1 MiB bounds the allocation
    // that follows.
    const uint32_t length = function(nullptr, 0);
    if (length > (1u << 20)) return {};
    // One byte more than the length leaves room for a terminator, which the resize below drops
    // again.
    std::string text(length + 1, '\0');
    if (function(text.data(), length + 1) != length) continue;
    text.resize(length);
    return ParseMeanings(text);
  }
  return {};
}

DeviceMeanings LoadMeanings(const SessionOptions& options) {
  if (!options.sim) return {};
  std::string error;
  for (const std::string& candidate : VirtualDeviceCandidates()) {
    if (!IsRegularFile(candidate)) continue;
    // The first candidate that is a regular file decides: if it publishes nothing, later ones are
    // not tried.
    return MeaningsOfLibrary(LoadFile(candidate, true, error));
  }
  return {};
}

DeviceMeanings TablesMeanings(const SessionOptions& options) {
  if (!options.sim) {
    std::string file, error;
    void* device = LoadDeviceLibrary(file, error);
    if (KindOfDeviceLibrary(device) == DeviceLibraryKind::kVirtual) return MeaningsOfLibrary(device);
  }
  SessionOptions sim = options;
  sim.sim = true;
  return LoadMeanings(sim);
}

std::string FamilyText(const DeviceMeanings& meanings, std::string_view family) {
  std::string text;
  for (const DeviceMeanings::ControlText& row : meanings.controls)
    if (FamilyOf(row.control) == family) text += ControlLine(meanings, row);
  for (const auto& [note_family, note] : meanings.notes)
    if (note_family == family) text += "  " + note + "\n";
  return text;
}

std::string TablesText(const DeviceMeanings& meanings) {
  if (meanings.empty())
    return "The virtual instrument is missing or publishes no meanings; the library gives the numbers "
           "none.\n";
  return std::string(kOnTheVirtualInstrument) + "Oscilloscope\n" + FamilyText(meanings, "oscilloscope") +
         "Multimeter\n" + FamilyText(meanings, "multimeter") + "Generator\n" +
         FamilyText(meanings, "generator") + "Instrument\n" + FamilyText(meanings, "instrument");
}

// Loads the meanings again on each call. All variants of the control are joined under a single
// heading.
std::string MeaningOf(const SessionOptions& options, std::string_view export_name) {
  const DeviceMeanings meanings = LoadMeanings(options);
  std::string text;
  for (const DeviceMeanings::ControlText& row : meanings.controls)
    if (row.control == export_name) text += ControlLine(meanings, row);
  return text.empty() ? text : kOnTheVirtualInstrument + text;
}

}  // namespace tool
