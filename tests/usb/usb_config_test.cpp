// What the device library makes of its environment variables.
#include "devices/usb/usb_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>

namespace usbdev {
namespace {

// Checks how the texts of the QUORVIN_USB_* variables become settings, with no bus or instrument
// involved. The first two tests pass each text straight to ParseIds or ParseNumber from a table
// and compare the value and the malformed mark. The last one goes through ReadSettings, which
// reads the real environment, so it sets the variables, reads once and removes them before it
// asserts.
TEST(UsbConfig, IdsVariable) {
  struct Case {
    const char* text;
    std::vector<UsbId> ids;
    bool malformed;
  };
  // Null and empty both count as not set: the default id, unmarked. One bad entry discards the
  // whole list, so "1234:abcd,zz" gives the default alone and not 0x1234:0xABCD.
  const std::vector<UsbId> fallback{kDefaultId};
  const Case cases[] = {
      {nullptr, fallback, false},
      {"", fallback, false},
      {"1234:abcd", {{0x1234, 0xABCD}}, false},
      {"1234:ABCD,4348:5537", {{0x1234, 0xABCD}, kDefaultId}, false},
      {"zz", fallback, true},
      {"1234", fallback, true},
      {"1234:abcd,", fallback, true},
      {",1234:abcd", fallback, true},
      {"12345:abcd", fallback, true},
      {"123:abcd", fallback, true},
      {"1234:abcg", fallback, true},
      {"1234:abcd,zz", fallback, true},
      {" 1234:abcd", fallback, true},
      {"1234::abcd", fallback, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    const IdChoice choice = ParseIds(c.text);
    EXPECT_EQ(choice.ids, c.ids);
    EXPECT_EQ(choice.malformed, c.malformed);
  }
}

// A number that is set but not understood keeps the default and says so; before, "0", "-1", "abc" and "5 "
// became 1000 ms without a word.
TEST(UsbConfig, NumbersAreDigitsInRangeAndAMalformedOneIsMarked) {
  struct Case {
    const char* text;
    unsigned value;
    bool malformed;
  };
  // Values outside the range are refused, not clamped: 600000 is taken, 600001 gives 1000. The
  // twenty-digit text does not fit in 64 bits and must not wrap round into the range.
  const Case cases[] = {
      {nullptr, 1000, false},    {"", 1000, false},
      {"250", 250, false},       {"1", 1, false},
      {"600000", 600000, false}, {"600001", 1000, true},
      {"0", 1000, true},         {"-1", 1000, true},
      {"-5", 1000, true},        {"12ms", 1000, true},
      {"abc", 1000, true},       {" 5", 1000, true},
      {"5 ", 1000, true},        {"+5", 1000, true},
      {"0x10", 1000, true},      {"99999999999999999999", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    const NumberChoice choice = ParseNumber(c.text, 1, 600000, kDefaultTimeoutMs);
    EXPECT_EQ(choice.value, c.value);
    EXPECT_EQ(choice.malformed, c.malformed);
  }
  // Read-ahead takes 0 (off).
  EXPECT_EQ(ParseNumber("0", 0, 256, kDefaultReadAhead).value, 0u);
  EXPECT_TRUE(ParseNumber("257", 0, 256, kDefaultReadAhead).malformed);
}

TEST(UsbConfig, EverySettingIsReportedWhenMalformed) {
  const std::pair<const char*, const char*> variables[] = {
      {"QUORVIN_USB_IDS", "zz"},         {"QUORVIN_USB_TIMEOUT_MS", "5 "},
      {"QUORVIN_USB_RECOVER_MS", "1s"},  {"QUORVIN_USB_READ_AHEAD", "-1"},
      {"QUORVIN_USB_DETACH", "yes"},     {"QUORVIN_USB_TRACE_SNAPLEN", "abc"},
      {"QUORVIN_USB_TRACE_MAX_MB", "0"}, {"QUORVIN_USB_TRACE_FILES", "0"},
      {"QUORVIN_USB_LOG", "verbose"},
  };
  for (const auto& [name, value] : variables) setenv(name, value, 1);
  const Settings settings = ReadSettings();
  for (const auto& [name, value] : variables) unsetenv(name);
  ASSERT_EQ(settings.malformed.size(), std::size(variables));
  for (std::size_t i = 0; i < std::size(variables); ++i) {
    EXPECT_EQ(settings.malformed[i].variable, variables[i].first);
    EXPECT_EQ(settings.malformed[i].given, variables[i].second);
  }
  EXPECT_EQ(settings.malformed[1].Text(),
            "QUORVIN_USB_TIMEOUT_MS=\"5 \" is malformed (expected a whole number of milliseconds from 1 to "
            "600000, in decimal digits only; the default is 1000) and is ignored");
  EXPECT_EQ(settings.timeout_ms.value, 1000u);
  EXPECT_EQ(settings.recover_ms.value, 1000u);
  EXPECT_EQ(settings.read_ahead.value, 32u);
  EXPECT_EQ(settings.detach.value, 0u);
  EXPECT_EQ(settings.snaplen.value, 4096u);
  EXPECT_EQ(settings.trace_max_mb.value, 64u);
  EXPECT_EQ(settings.trace_files.value, 1u);
  EXPECT_EQ(settings.log.level, LogLevel::kWarning) << "the default stays";
  EXPECT_TRUE(ReadSettings().malformed.empty());
}

// The log's level in any case; warnings unless told otherwise; an unknown word keeps the default and is
// marked (the device library then says so on stderr whatever the level).
TEST(UsbConfig, TheLogLevelIsReadWithoutRegardToCase) {
  struct Case {
    const char* text;
    LogLevel level;
    bool malformed;
  };
  const Case cases[] = {
      {nullptr, LogLevel::kWarning, false},   {"", LogLevel::kWarning, false},
      {"debug", LogLevel::kDebug, false},     {"DEBUG", LogLevel::kDebug, false},
      {"Debug", LogLevel::kDebug, false},     {"Info", LogLevel::kInfo, false},
      {"WARNING", LogLevel::kWarning, false}, {"none", LogLevel::kNone, false},
      {"NONE", LogLevel::kNone, false},       {"verbose", LogLevel::kWarning, true},
      {"debug ", LogLevel::kWarning, true},   {"off", LogLevel::kWarning, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    const LogChoice choice = ParseLogLevel(c.text);
    EXPECT_EQ(choice.level, c.level);
    EXPECT_EQ(choice.malformed, c.malformed);
  }
}

}  // namespace
}  // namespace usbdev
