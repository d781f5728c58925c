#include "tools/quorvin/layer/samples.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/layer/session.h"
#include "tools/quorvin/layer/text.h"

namespace tool {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Far more than 65535 samples with generous comments need; a larger file is not a sample list.
constexpr std::size_t kLargestFile = 16u << 20;
constexpr std::size_t kLongestField = 40;

class SampleParser {
 public:
  explicit SampleParser(const std::string& file) : file_(file) {}

  void Take(const char* bytes, std::size_t count) {
    std::size_t i = 0;
    if (size_ == 0 && count >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) size_ = i = 3;  // the BOM
    for (; i < count; ++i) {
      if (++size_ > kLargestFile)
        Fail("the file is larger than " + std::to_string(kLargestFile >> 20) +
             " MiB, far more than 65535 samples need");
      Byte(static_cast<unsigned char>(bytes[i]));
    }
  }

  std::vector<uint16_t> Finish() {
    EndField();
    try {
      rules::SampleCount(samples_.size());
    } catch (const rules::Refused& refused) {
      throw Failure(file_ + " holds no samples: " + refused.what());
    }
    return std::move(samples_);
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw Failure(file_ + " line " + std::to_string(line_) + ": " + what);
  }

  void Byte(unsigned char c) {
    if (c == 0) Fail("a NUL byte: this is not a text file of samples");
    if (c == '\n') {
      EndField();
      EndLine();
      return;
    }
    if (in_comment_ || skipping_header_) return;
    if (c == '#') {
      EndField();
      in_comment_ = true;
    } else if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r') {
      EndField();
    } else {
      if (field_.size() >= kLongestField) Fail(rules::SampleText(samples_.size(), "'" + field_ + "...'"));
      field_ += static_cast<char>(c);
    }
  }

  void EndField() {
    if (field_.empty()) return;
    const std::string field = std::move(field_);
    field_.clear();
    bool digits = true;
    for (char c : field) digits = digits && c >= '0' && c <= '9';
    if (!content_seen_ && !digits && field[0] != '-' && field[0] != '+' &&
        (field[0] < '0' || field[0] > '9')) {
      content_seen_ = true;
      skipping_header_ = true;  // a header line: the rest of it is skipped
      return;
    }
    content_seen_ = true;
    unsigned long value = 0;
    if (digits) {
      // Leading zeros are no part of the number: 0000001 is 1 as 000001 is.
      const std::size_t first = std::min(field.find_first_not_of('0'), field.size() - 1);
      value = field.size() - first <= 6 ? std::stoul(field.substr(first)) : 65536;
    }
    if (!digits || value > 65535) Fail(rules::SampleText(samples_.size(), rules::Shown(field)));
    if (samples_.size() >= kMostSamples) {
      try {
        rules::SampleCount(samples_.size() + 1);
      } catch (const rules::Refused& refused) {
        Fail(refused.what());
      }
    }
    samples_.push_back(static_cast<uint16_t>(value));
  }

  void EndLine() {
    ++line_;
    in_comment_ = false;
    skipping_header_ = false;
  }

  std::string file_;
  std::vector<uint16_t> samples_;
  std::string field_;
  std::size_t size_ = 0;
  int line_ = 1;
  bool in_comment_ = false;
  bool content_seen_ = false;
  bool skipping_header_ = false;
};

}  // namespace

std::vector<uint16_t> ParseSamples(std::istream& in, const std::string& file) {
  SampleParser parser(file);
  char chunk[65536];
  while (in) {
    in.read(chunk, sizeof chunk);
    parser.Take(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw Failure("cannot read " + file);
  return parser.Finish();
}

std::vector<uint16_t> ParseSamples(const std::string& text, const std::string& file) {
  std::istringstream in(text);
  return ParseSamples(in, file);
}

std::vector<uint16_t> ReadSamples(const std::string& file) {
  std::ifstream in(ToPath(file), std::ios::binary);  // on Windows by the wide name: any name opens
  if (!in) throw Failure("cannot read " + file + ": " + SystemError());
  // Cleared so that an empty file, which also peeks as the end, is not taken for a failed read;
  // the parser refuses it later.
  errno = 0;
  if (in.peek() == std::ifstream::traits_type::eof() && errno != 0)
    throw Failure("cannot read " + file + ": " + SystemError());
  return ParseSamples(in, file);
}

std::vector<uint16_t> MakeShape(const std::string& shape, uint32_t points, uint32_t cycles, double volts) {
  rules::Shape(shape);
  rules::SampleCount(points);
  rules::CyclesValue(cycles, points);
  rules::AmplitudeValue(volts);
  std::vector<uint16_t> samples(points);
  const double scale = volts / kFullScaleVolts * 32767.0;
  for (uint32_t k = 0; k < points; ++k) {
    const double phase = std::fmod(static_cast<double>(k) * cycles / points, 1.0);
    double wave = 0.0;
    if (shape == "sine") {
      wave = std::sin(2.0 * kPi * phase);
    } else if (shape == "square") {
      wave = phase < 0.5 ? 1.0 : -1.0;
    } else {
      wave = phase < 0.25 ? 4.0 * phase : phase < 0.75 ? 2.0 - 4.0 * phase : 4.0 * phase - 4.0;
    }
    samples[k] = static_cast<uint16_t>(std::lround(32768.0 + scale * wave));
  }
  return samples;
}

}  // namespace tool
