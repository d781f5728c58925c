// Generator samples: read from a file, or made as a sine, square or triangle table.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "quorvin.h"           // QUORVIN_DOWNLOAD_MAX_SAMPLES
#include "quorvin_controls.h"  // kFullScaleVolts

namespace tool {

inline constexpr std::size_t kMostSamples = QUORVIN_DOWNLOAD_MAX_SAMPLES;
// The peak volts of a shape MakeShape draws: 0 up to the generator's full scale, kDefaultVolts unless asked.
inline constexpr auto kFullScaleVolts = static_cast<double>(quorvin::controls::kFullScaleVolts);
inline constexpr double kDefaultVolts = 2.0;

// Samples from a text file: integers 0-65535 separated by commas, semicolons, blanks or line breaks; '#'
// starts a comment; a UTF-8 byte-order mark and one header line (a first line that does not start with a
// number, such as "sample") are skipped. Reading stops at the first fault: a field that is not a sample, a
// NUL byte, more than 65535 samples, a file larger than any such list. Failures name `file` and the line.
std::vector<uint16_t> ParseSamples(std::istream& in, const std::string& file);
std::vector<uint16_t> ParseSamples(const std::string& text, const std::string& file);
// The same from the named file.
std::vector<uint16_t> ReadSamples(const std::string& file);

// A waveform table of `points` samples spanning `cycles` periods, offset binary (32768 is 0 V, full scale
// kFullScaleVolts); rules::Refused for what the shape rules refuse (rules.h).
std::vector<uint16_t> MakeShape(const std::string& shape, uint32_t points, uint32_t cycles, double volts);

}  // namespace tool
