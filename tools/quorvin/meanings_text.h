// What the virtual instrument makes of the numbers, as text for the help and `quorvin tables`. The library
// gives the numbers no meaning; a real instrument may read them otherwise.
#pragma once

#include <cstdint>
#include <string>

namespace tool {

extern const char* const kOnTheVirtualInstrument;   // the heading over every such table
extern const char* const kNoMeaningFromTheLibrary;  // said instead for a real instrument

// The controls whose export name starts with `prefix` (DSO, DMM, DDS, ZR): code, sel and val.
std::string MeaningsText(const char* prefix);
std::string StepsText();      // volts/div and time/div steps, the channels' inputs
std::string MeterText();      // the meter's ranges and inputs
std::string GeneratorText();  // the sample format and rates
std::string TablesText();     // all of them, under the heading
// What the virtual instrument makes of one control (DSOSetVOLTDIV), under the heading; "" when nothing.
std::string MeaningOf(const char* export_name);

// The volts/div step or time/div step label on the virtual instrument ("1V", "500us"), or "" out of range.
std::string VoltsPerDivLabel(uint32_t step);
std::string TimePerDivLabel(uint32_t step);

}  // namespace tool
