// What the instrument makes of the numbers, read from the device library the tool loaded (the virtual
// instrument publishes its meanings through VirtualMeanings; a real instrument's device library has no such
// function, and the tool then shows the numbers alone). The tool compiles in none of these meanings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tool {

struct SessionOptions;

extern const char* const kOnTheVirtualInstrument;   // the heading over every such table
extern const char* const kNoMeaningFromTheLibrary;  // said instead for a real instrument

struct DeviceMeanings {
  struct ControlText {
    std::string control, code, variant, sel, text;
  };
  struct StatusField {
    int offset = 0, width = 0;
    std::string key, what;
  };
  std::vector<ControlText> controls;
  std::map<std::string, std::vector<std::pair<uint32_t, std::string>>> values;  // by export, in order
  std::vector<std::pair<std::string, std::string>> notes;                       // family, line
  std::vector<StatusField> status;
  std::vector<std::pair<int, std::string>> settings;  // offset, what

  bool empty() const { return controls.empty() && values.empty() && status.empty(); }
  // The label of `value` of the control `export_name`, or "".
  std::string Label(std::string_view export_name, uint32_t value) const;
};

// The records of a VirtualMeanings text; a line that is not a record is skipped.
DeviceMeanings ParseMeanings(const std::string& text);
// The meanings a loaded device library publishes; empty when it publishes none.
DeviceMeanings MeaningsOfLibrary(void* device_library);
// For the help, before any session: with --sim the virtual instrument's (loaded for it), else none.
DeviceMeanings LoadMeanings(const SessionOptions& options);
// For `quorvin tables`: the virtual instrument's, with or without --sim; without it the device library the
// tool would run on when that is the virtual instrument (found by the loader), else the one --sim loads.
DeviceMeanings TablesMeanings(const SessionOptions& options);

// The controls of one family ("oscilloscope"): code, sel, val and the named values; then its notes.
std::string FamilyText(const DeviceMeanings& meanings, std::string_view family);
std::string TablesText(const DeviceMeanings& meanings);  // every family, under the heading
// What the instrument makes of one control (DSOSetVOLTDIV), under the heading; "" when nothing.
std::string MeaningOf(const SessionOptions& options, std::string_view export_name);

}  // namespace tool
