// What the device library makes of its environment variables.
#include "devices/usb/usb_config.h"

#include <gtest/gtest.h>

namespace usbdev {
namespace {

TEST(UsbConfig, IdsVariable) {
  struct Case {
    const char* text;
    std::vector<UsbId> ids;
    bool malformed;
  };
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

TEST(UsbConfig, TimeoutVariable) {
  const std::pair<const char*, unsigned> cases[] = {
      {nullptr, 1000}, {"", 1000},   {"250", 250},   {"1", 1},      {"600000", 600000}, {"600001", 1000},
      {"0", 1000},     {"-5", 1000}, {"12ms", 1000}, {"abc", 1000}, {" 5", 1000},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text == nullptr ? "unset" : text);
    EXPECT_EQ(ParseTimeoutMs(text), expected);
  }
}

}  // namespace
}  // namespace usbdev
