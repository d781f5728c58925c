// The tool's parts without a process: what it makes of sample files, meter records, serials and the screen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/quorvin/layer/ansi_folder.h"
#include "tools/quorvin/layer/operations.h"
#include "tools/quorvin/layer/png.h"
#include "tools/quorvin/layer/reading.h"
#include "tools/quorvin/layer/samples.h"
#include "tools/quorvin/layer/session.h"

#if defined(QUORVIN_TEST_PNG_READER) || defined(_WIN32)
#include "tests/support/png_decoder.h"
#endif

namespace {

// The failure's text, or "" when there was none.
template <typename Function>
std::string FailureOf(Function function) {
  // Only tool::Failure is turned into text. Any other exception passes through and fails the test,
  // so a wrong exception type is not mistaken for a refusal.
  try {
    function();
  } catch (const tool::Failure& failure) {
    return failure.what();
  }
  return "";
}

TEST(ToolSamples, FilesAreReadUpToTheFirstFault) {
  struct Case {
    std::string text;
    std::vector<uint16_t> samples;  // when it parses
    const char* failure;            // else: a pattern of the failure
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"1, 2;3\t4\r\n5 # a comment 6\n\n7", {1, 2, 3, 4, 5, 7}, nullptr},
      {bom + "sample\r\n0\r\n65535\r\n", {0, 65535}, nullptr},
      {"# made by hand\nvalue,other\n9,8\n", {9, 8}, nullptr},
      {bom + "12\n", {12}, nullptr},
      {"1, 2\n3 abc\n", {}, "f line 2: sample 3 must be a whole number from 0 to 65535, not 'abc'"},
      {"1\nsample\n", {}, "f line 2: sample 1 must be a whole number from 0 to 65535, not 'sample'"},
      {"65536\n", {}, "f line 1: sample 0 must be a whole number from 0 to 65535, not 65536"},
      {"-1\n", {}, "f line 1: sample 0 must be .*, not -1"},
      {"0x10\n", {}, "f line 1: sample 0 must be .*, not '0x10'"},
      {"12abc\n", {}, "f line 1: sample 0 must be .*, not '12abc'"},
      {"1\n2" + std::string(1, '\0') + "junk\n", {}, "f line 2: a NUL byte"},
      {std::string(1000, '\0'), {}, "f line 1: a NUL byte"},
      {"1 " + std::string(100, '7'), {}, "f line 1: sample 1 must be .*, not '7777.*[.][.][.]'"},
      {"# nothing\n\n", {}, "f holds no samples"},
      {"", {}, "f holds no samples"},
      {"header only\n", {}, "f holds no samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::vector<uint16_t> samples;
    const std::string failure = FailureOf([&] { samples = tool::ParseSamples(c.text, "f"); });
    if (c.failure == nullptr) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(samples, c.samples);
    } else {
      EXPECT_TRUE(std::regex_search(failure, std::regex(c.failure))) << failure;
    }
  }
}

// The limit stops the reading: what follows the 65536th sample is never looked at.
TEST(ToolSamples, TheLimitStopsTheReading) {
  std::string text;
  for (int i = 0; i < 65535; ++i) text += std::to_string(i % 1000) + "\n";
  EXPECT_EQ(tool::ParseSamples(text, "f").size(), 65535u);
  const std::string failure = FailureOf([&] { tool::ParseSamples(text + "1\nnot even read\n", "f"); });
  EXPECT_EQ(failure, "f line 65536: the generator takes 1 to 65535 samples, not 65536");

  // A stream that never ends (as /dev/zero) ends at its first byte.
  struct Endless : std::streambuf {
    int_type underflow() override {
      static char zeros[4096] = {};
      setg(zeros, zeros, zeros + sizeof zeros);
      return 0;
    }
  } endless;
  std::istream in(&endless);
  EXPECT_EQ(FailureOf([&] { tool::ParseSamples(in, "zero"); }),
            "zero line 1: a NUL byte: this is not a text file of samples");
}

// A record as the library fills it: n the displayed digits, `point` the decimal-point code.
DmmInfo Record(int n, int point, int prefix, int unit) {
  // Indexed by the decimal-point code: 0 leaves the digits whole, 1 gives three decimals, 2 gives
  // two and 3 gives one. A negative code has no factor, so the digits are taken as they are.
  static const float kFactors[] = {1.0f, 0.001f, 0.01f, 0.1f};
  DmmInfo record{};
  record.mode = 0;
  record.pointCode = point;
  // The product is rounded to float, so 1234 with code 2 is only close to 12.34. The tests below
  // rely on that error being there.
  record.reading =
      point >= 0 ? static_cast<float>(static_cast<float>(n) * kFactors[point]) : static_cast<float>(n);
  record.prefixCode = prefix;
  record.unitCode = unit;
  record.rangeIndex = 0xFF;
  return record;
}

// The SI value is the decimal the meter shows, scaled by its prefix, rounded once: the same double that
// strtod makes of the digits written out with their exponent.
TEST(ToolReading, SiValueIsTheShownDecimalRoundedOnce) {
  const int kDecimals[] = {0, 3, 2, 1};
  // Indexed by the prefix code, as powers of ten: code 3 is milli (-3) and code 4 is kilo (3).
  // Entry 0 is a filler, since the loop starts at 1.
  const int kPrefixExponent[] = {0, -9, -6, -3, 3, 6, 0, 0};
  long compared = 0;
  // Values near zero are taken one by one and the rest in steps of 7, which keeps the run short
  // while still reaching both ends of the range.
  for (int n = -1999; n <= 9999; n += (n > -100 && n < 100) ? 1 : 7) {
    for (int point = 0; point <= 3; ++point) {
      for (int prefix = 1; prefix <= 7; ++prefix) {
        const tool::Reading reading = tool::DescribeReading(Record(n, point, prefix, 0));
        char decimal[64];
        // For n 1234, point 2 and prefix 3 this writes 1234e-5, which strtod rounds once to the
        // double nearest 0.01234.
        std::snprintf(decimal, sizeof decimal, "%de%d", n, kPrefixExponent[prefix] - kDecimals[point]);
        const double expected = std::strtod(decimal, nullptr);
        // Exact equality is intended: scaling in two steps can end in a neighbouring double, and a
        // tolerance would hide that.
        ASSERT_EQ(reading.si_value, expected) << decimal << " shown as " << reading.text;
        ++compared;
      }
    }
  }
  // Guards against a loop edited so that it compares little or nothing; as written it makes 1882 *
  // 4 * 7 = 52696 comparisons.
  EXPECT_GT(compared, 10000);

  const tool::Reading millivolts = tool::DescribeReading(Record(1234, 2, 3, 0));
  EXPECT_EQ(millivolts.text, "12.34 mV");
  EXPECT_EQ(millivolts.si_unit, "V");
  EXPECT_EQ(millivolts.si_value, 0.01234);
  // Widening the float 12.34 and multiplying by 0.001 carries the float's error along, so the two
  // values must differ.
  EXPECT_NE(millivolts.si_value, static_cast<double>(millivolts.value) * 1e-3)
      << "not widened from the float";
  EXPECT_EQ(tool::DescribeReading(Record(4700, 1, 4, 2)).si_value, 4700.0);   // 4.700 kΩ
  EXPECT_EQ(tool::DescribeReading(Record(1000, -1, 7, 0)).si_value, 1000.0);  // no point named

  DmmInfo overload = Record(0, 1, 7, 0);
  // The flag wins over the digits: the record holds a reading of 0, yet the text is OL and there
  // is no value.
  overload.overload = 1;
  const tool::Reading over = tool::DescribeReading(overload);
  EXPECT_EQ(over.text, "OL");
  EXPECT_TRUE(std::isnan(over.si_value));
  const tool::Json json = tool::ReadingJson(overload, over);
  // JSON has no NaN, so an overloaded value has to be written as null.
  EXPECT_TRUE(json["si_value"].is_null());
  EXPECT_EQ(tool::ReadingJson(Record(1234, 2, 3, 0), millivolts)["si_value"].get<double>(), 0.01234);
}

TEST(ToolSerial, OneMatchSelectsItsSlotNoneOrSeveralFail) {
  // B-2 appears twice, so the lookup must count matches instead of stopping at the first one.
  const std::vector<tool::SlotSerial> serials = {{0, "A-1"}, {3, "B-2"}, {7, "B-2"}};
  EXPECT_EQ(tool::SlotOfSerial(serials, "A-1"), 0u);
  EXPECT_EQ(FailureOf([&] { tool::SlotOfSerial(serials, "C-3"); }),
            "no instrument has the serial C-3; found A-1 (slot 0), B-2 (slot 3), B-2 (slot 7)");
  EXPECT_EQ(FailureOf([&] { tool::SlotOfSerial(serials, "B-2"); }),
            "2 instruments have the serial B-2 (slots 3, 7); choose one with --device");
  // With no serials at all, the message ends in a statement that nothing answers, not in an empty
  // list.
  EXPECT_EQ(FailureOf([&] { tool::SlotOfSerial({}, "A-1"); }),
            "no instrument has the serial A-1; no instrument answers");
}

TEST(ToolFrequency, TheProducedFrequencyFollowsDividerPointsAndCycles) {
  EXPECT_DOUBLE_EQ(tool::ProducedFrequency(48, 2083, 1), 1e8 / 48 / 2083);
  // Divider 0 stands for 200000000 points a second, twice the rate of divider 1: 200000000 / 4000
  // * 4 = 200000.
  EXPECT_DOUBLE_EQ(tool::ProducedFrequency(0, 4000, 4), 200000.0);
  EXPECT_NEAR(tool::ProducedFrequency(48828, 2048, 1), 1.0, 1e-5);  // what 0.5 Hz gets
  // Zero points yield 0 instead of a division by zero.
  EXPECT_EQ(tool::ProducedFrequency(0, 0, 1), 0.0);
}

// A BMP of the library's layout with a known picture: pixel (x, y from the top) has red x, green y, blue x ^
// y.
std::vector<uint8_t> SampleBitmap() {
  std::vector<uint8_t> bmp(230454, 0);
  // The multi-byte fields are little-endian: 0x36 0x84 0x03 is 230454, the file size, and 0x40
  // 0x01 is the width 320. The bytes at 34 hold 230400, the size of the pixels alone.
  const uint8_t header[54] = {'B', 'M', 0x36, 0x84, 0x03, 0,    0, 0, 0, 0,    54,   0, 0,
                              0,   40,  0,    0,    0,    0x40, 1, 0, 0, 0xF0, 0,    0, 0,
                              1,   0,   24,   0,    0,    0,    0, 0, 0, 0x84, 0x03, 0};
  std::copy(header, header + 54, bmp.begin());
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      uint8_t* at = &bmp[54 + (static_cast<std::size_t>(239 - y) * 320 + x) * 3];
      // Blue, green, red in file order. Columns from 256 on wrap to one byte, so x 300 has red 44,
      // and the check after decoding has to wrap the same way.
      at[0] = static_cast<uint8_t>(x ^ y);
      at[1] = static_cast<uint8_t>(y);
      at[2] = static_cast<uint8_t>(x);
    }
  }
  return bmp;
}

// The folder name the library's ANSI file names get, with a simulated code page (Latin-1, as 1252 holds
// these letters) and a table of 8.3 names, so that the rule runs on any system.
TEST(ToolAnsiNames, TheLibraryGetsTheLongNameTheShortNameOrARefusal) {
  const tool::ToAnsi latin1 = [](const std::string& utf8, std::string& ansi) {
    ansi.clear();
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      const auto byte = static_cast<unsigned char>(utf8[i]);
      if (byte < 0x80) {
        ansi += static_cast<char>(byte);
      } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < utf8.size()) {  // U+0080 to U+00FF
        ansi += static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
      } else {
        return false;
      }
    }
    return true;
  };
  const std::map<std::string, std::string> short_names = {
      {"C:\\Users\\Иван\\AppData\\Local\\Temp", "C:\\Users\\____~J3S\\AppData\\Local\\Temp"},
      {"C:\\Users\\Ωμέγα\\Temp", "C:\\Users\\Ωμέγα~1\\Temp"},  // a short name with no ANSI form either
  };
  const tool::ShortNameOf lookup = [&short_names](const std::string& folder, std::string& short_name) {
    const auto found = short_names.find(folder);
    if (found == short_names.end()) return false;
    short_name = found->second;
    return true;
  };
  struct Case {
    std::string folder;
    std::string name;     // what the library is handed, when it can be
    const char* refusal;  // else: a pattern of the refusal
  };
  const Case cases[] = {
      {"C:\\Users\\anna\\AppData\\Local\\Temp", "C:\\Users\\anna\\AppData\\Local\\Temp", nullptr},
      {"C:\\Users\\Jürgen\\Temp", "C:\\Users\\J\xFCrgen\\Temp", nullptr},  // its own name, in the code page
      {"C:\\Users\\Иван\\AppData\\Local\\Temp", "C:\\Users\\____~J3S\\AppData\\Local\\Temp", nullptr},
      {"C:\\Users\\Иван\\Temp", "",
       "^C:\\\\Users\\\\Иван\\\\Temp has no name the library can open: its name has characters outside the "
       "ANSI "
       "code page \\(1252\\), and it has no short \\(8\\.3\\) name .*; set TMP and TEMP to a folder"},
      {"C:\\Users\\Ωμέγα\\Temp", "", "and so has its short name C:\\\\Users\\\\Ωμέγα~1\\\\Temp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const tool::AnsiFolderName chosen = tool::ChooseAnsiFolderName(c.folder, latin1, lookup, "1252");
    EXPECT_EQ(chosen.name, c.name);
    if (c.refusal == nullptr) {
      EXPECT_EQ(chosen.refusal, "");
    } else {
      EXPECT_TRUE(std::regex_search(chosen.refusal, std::regex(c.refusal))) << chosen.refusal;
    }
  }
}

TEST(ToolPng, TheScreenAsPngReadsBackPixelForPixel) {
  std::vector<uint8_t> bmp = SampleBitmap();
  // Where PNG is not available, the conversion must fail with a message saying so, and the rest of
  // the test does not apply.
  if (!tool::PngAvailable()) {
    EXPECT_NE(FailureOf([&] { tool::BitmapToPng(bmp.data(), bmp.size()); }).find("no PNG"),
              std::string::npos);
    return;
  }
  const std::vector<uint8_t> png = tool::BitmapToPng(bmp.data(), bmp.size());
  ASSERT_GT(png.size(), 8u);
  // The first byte of a PNG signature is not a letter; the name follows it at bytes 1 to 3.
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  // Read back by an independent decoder, as top-down rows of red, green, blue.
  const std::vector<uint8_t> rgb = DecodePng(png.data(), png.size()).rgb;
  ASSERT_EQ(rgb.size(), 320u * 240u * 3u);
  int wrong = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      const uint8_t* at = &rgb[(static_cast<std::size_t>(y) * 320 + x) * 3];
      // Mismatches are counted and checked once, so a broken conversion gives one failure instead
      // of up to 76800.
      wrong += at[0] != static_cast<uint8_t>(x) || at[1] != static_cast<uint8_t>(y) ||
               at[2] != static_cast<uint8_t>(x ^ y);
    }
  EXPECT_EQ(wrong, 0);
  // Anything but the library's bitmap is refused.
  struct Bad {
    const char* what;
    std::size_t offset;
    uint8_t value;
  };
  // Each row changes one header byte; 0x41 at offset 18, for example, makes the width 321.
  for (const Bad& bad : {Bad{"signature", 0, 'X'}, Bad{"width", 18, 0x41}, Bad{"bits per pixel", 28, 32},
                         Bad{"compression", 30, 1}}) {
    SCOPED_TRACE(bad.what);
    // A fresh copy for each row, so that only one field is wrong at a time.
    std::vector<uint8_t> broken = bmp;
    broken[bad.offset] = bad.value;
    EXPECT_NE(FailureOf([&] { tool::BitmapToPng(broken.data(), broken.size()); }).find("not a 24-bit BMP"),
              std::string::npos);
  }
  // One byte short of the full picture is refused too, although its header is intact.
  EXPECT_NE(FailureOf([&] { tool::BitmapToPng(bmp.data(), bmp.size() - 1); }), "");
  EXPECT_NE(FailureOf([&] { tool::BitmapToPng(nullptr, 0); }), "");
}

}  // namespace
