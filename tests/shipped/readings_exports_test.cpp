// The reading, device information and settings exports of the shipped library, looked up by name and driven
// against the shared fake. The floating-point values are compared bit for bit: they must round the same way
// in both forms of the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "support/fake_fixture.h"
#include "support/loaded_library.h"

namespace {

// Feeds raw blocks to the fake device, has the library decode them and compares the resulting
// records with fixed expected values. Records and buffers are filled with a marker byte before a
// call, so a byte the library leaves alone can be told from one it writes. The failure cases use
// the same means to show that nothing reached the caller.
constexpr uint8_t kSentinel = 0xA5;

class ReadingsExportsTest : public FakeDeviceTest {
 protected:
  LoadedLibrary library;
};

// Comparing bits tells -0 from 0, which are equal as floats, and catches a difference in the last
// bit.
uint32_t BitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::vector<uint8_t> BytesOf(const void* record, std::size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  return {bytes, bytes + size};
}

TEST_F(ReadingsExportsTest, MultimeterReading) {
  auto get_info = QUORVIN_GET(library, DMMGetInfo);
  struct Case {
    std::vector<uint8_t> frame;
    uint32_t reading_bits, aux_bits;
  };
  // The first reading is one step above the float nearest 1.234, so it depends on how the digits
  // are combined. 16777217 is 2^24 + 1, the first whole number a float cannot hold. In the third
  // frame the first digit byte, 0x20, counts as 0x20 - 0x30 = -16, and -16 + 0.1 + 0.02 + 0.003
  // gives -15.877. The auxiliary integer is little-endian at bytes 15 to 18: 39 30 00 00 is 12345.
  const Case cases[] = {
      // 1 2 3 4 with the point after the first digit: 1.2340000867843628; auxiliary 12345 thousandths.
      {Bytes({0,    0x2B, 0x31, 0x32, 0x33, 0x34, 0, 0x31, 0x30, 0, 0,
              0x80, 0x05, 0,    0,    0x39, 0x30, 0, 0,    4,    7, 9}),
       0x3F9DF3B7, 0x4145851F},
      // -0 and 16777217 thousandths: 16777.21875, the integer entering the product unrounded.
      {Bytes(
           {0, 0x2D, 0x30, 0x30, 0x30, 0x30, 0, 0x30, 0x10, 0, 0, 0x80, 0, 0, 0, 0x01, 0, 0, 0x01, 0, 0, 0}),
       0x80000000, 0x46831270},
      // -15.87700080871582, and 1400075121 thousandths: 1400075.25 (rounded to double first, then to single).
      {Bytes({0,    0x2B, 0x20, 0x31, 0x32, 0x33, 0,    0x31, 0x30, 0, 0,
              0x80, 0,    0,    0,    0x71, 0x73, 0x73, 0x53, 0,    0, 0}),
       0xC17E0832, 0x49AAE85A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fake::Hex(c.frame));
    FakeReset();
    fake::QueueBlock(0, 8, c.frame);
    DmmInfo info;
    std::memset(&info, kSentinel, sizeof info);
    ASSERT_EQ(get_info(0, &info), 0);
    EXPECT_EQ(fake::Trace(), "open 0, write 0 12, read 0 8, read 0 64, close 0");
    EXPECT_EQ(fake::Hex(fake::Writes().at(0)), "A3 00 00 00 16 00 00 00 08 00 00 00");
    EXPECT_EQ(BitsOf(info.reading), c.reading_bits);
    EXPECT_EQ(BitsOf(info.auxValue), c.aux_bits);
    EXPECT_EQ(info.mode, 0);
    EXPECT_EQ(info.unitCode, 0);
    EXPECT_EQ(info.prefixCode, 7);
    EXPECT_EQ(info.milliAmp, kSentinel) << "written for the current function only";
    // These bytes must keep the marker, so copying a zeroed local record over the caller's would
    // fail here.
    const std::vector<uint8_t> bytes = BytesOf(&info, sizeof info);
    for (std::size_t gap : {2, 3, 27, 35}) EXPECT_EQ(bytes[gap], kSentinel) << "gap " << gap;
  }

  // The first frame in detail.
  FakeReset();
  fake::QueueBlock(0, 8, cases[0].frame);
  DmmInfo info;
  std::memset(&info, kSentinel, sizeof info);
  ASSERT_EQ(get_info(0, &info), 0);
  EXPECT_EQ(info.overload, 0);
  EXPECT_EQ(info.pointCode, 1);
  EXPECT_EQ(info.acDc, 0);
  EXPECT_EQ(info.manualRange, 0);
  EXPECT_EQ(info.relative, 0);
  EXPECT_EQ(info.rangeIndex, kSentinel) << "worked out in manual range only";
  EXPECT_EQ(info.barValue, 5);
  EXPECT_EQ(info.barSign, 0);
  EXPECT_EQ(info.auxByte20, 7);
  EXPECT_EQ(info.auxByte21, 9);
  EXPECT_EQ(info.auxByte19, 3);
}

TEST_F(ReadingsExportsTest, MultimeterReadingFailuresLeaveTheRecord) {
  auto get_info = QUORVIN_GET(library, DMMGetInfo);
  DmmInfo info;
  std::memset(&info, kSentinel, sizeof info);
  const std::vector<uint8_t> untouched = BytesOf(&info, sizeof info);

  EXPECT_EQ(get_info(0x00010000, &info), 1);
  EXPECT_EQ(get_info(0, nullptr), 1);
  EXPECT_EQ(fake::Calls().size(), 0u);

  // Bytes 8 to 11 have every bit set except 0x0C in byte 10 and 0xE4 in byte 11, so a call that
  // took another bit for a measuring function would not fail as expected.
  fake::QueueBlock(0, 8, Bytes({0, 0x2B, 0x31, 0x32, 0x33, 0x34, 0, 0x31, 0xFF, 0xFF, 0xF3, 0x1B}));
  EXPECT_EQ(get_info(0, &info), 1) << "no measuring function flagged";
  // Reads count from 0 across both calls: 0 and 1 belong to the call above, 2 is the next call's
  // 8-byte read and 3 its 64-byte one.
  FakeInjectFault(kFakeRead, 3, kFakeFail, 0);  // the second transaction's data read
  EXPECT_EQ(get_info(0, &info), 1);
  EXPECT_EQ(BytesOf(&info, sizeof info), untouched);
}

TEST_F(ReadingsExportsTest, DeviceInformation) {
  auto get_device_info = QUORVIN_GET(library, ZRGetDeviceInfo);
  std::vector<uint8_t> block(176, 0);
  auto word = [&](int n, uint16_t value) {
    block[2 * n] = static_cast<uint8_t>(value);
    block[2 * n + 1] = static_cast<uint8_t>(value >> 8);
  };
  word(0, 0x0102);
  word(1, 0x0304);
  word(2, 0x0506);
  word(43, 0x0708);
  word(45, 0x090A);
  // Has to run before the words below, because it also fills W23 to W26. W3 to W21 give 'd' to
  // 'v', the 19 characters expected in textW3; what follows must be cut off.
  for (int n = 3; n < 30; ++n) word(n, static_cast<uint16_t>('a' + n));  // longer than 19 characters
  word(23, 'X');
  word(24, 'Y');
  word(25, 'Z');
  word(26, 0);
  const char date[] = {'1', '2', 0, '3', '1', 0, '0', '9'};  // W47 to W54
  for (int i = 0; i < 8; ++i) word(47 + i, static_cast<uint16_t>(date[i]));
  fake::QueueBlock(3, 6, block);

  DeviceInfo info;
  std::memset(&info, kSentinel, sizeof info);
  ASSERT_EQ(get_device_info(3, &info), 0);
  EXPECT_EQ(fake::Trace(), "open 3, write 3 12, read 3 6, read 3 64, read 3 64, read 3 64, close 3");
  EXPECT_STREQ(info.textW23, "XYZ");
  // The copy stops at the zero word W26, so nothing past the terminator is written.
  EXPECT_EQ(static_cast<uint8_t>(info.textW23[4]), kSentinel);
  EXPECT_EQ(std::string(info.textW3), "defghijklmnopqrstuv");
  EXPECT_EQ(info.textW3[19], '\0');
  EXPECT_EQ(info.wordW0, 0x0102);
  EXPECT_EQ(info.wordW1, 0x0304);
  EXPECT_EQ(info.wordW2, 0x0506);
  EXPECT_EQ(info.wordW43, 0x0708);
  EXPECT_EQ(info.wordW45, 0x090A);
  // 2009 * 65536 + 12 * 256 + 31, with the year taken from the two digits 09.
  EXPECT_EQ(info.dateCode, 131664927u);  // 2009-12-31
  const std::vector<uint8_t> bytes = BytesOf(&info, sizeof info);
  EXPECT_EQ(bytes[50], kSentinel);
  EXPECT_EQ(bytes[51], kSentinel);

  FakeReset();
  std::memset(&info, kSentinel, sizeof info);
  const std::vector<uint8_t> untouched = BytesOf(&info, sizeof info);
  FakeSetOpenResult(0, 0xFFFFFFFFu);
  EXPECT_EQ(get_device_info(0, &info), 1);
  EXPECT_EQ(get_device_info(0x00020000, &info), 1);
  EXPECT_EQ(get_device_info(0, nullptr), 1);
  // A failed open is not followed by a close, and the two refused calls never reach the device.
  EXPECT_EQ(fake::Trace(), "open 0");
  EXPECT_EQ(BytesOf(&info, sizeof info), untouched);
}

TEST_F(ReadingsExportsTest, SettingsUpload) {
  auto upload = QUORVIN_GET(library, DSOUploadSetting);
  std::vector<uint8_t> block(10116);
  // Mixing in the high byte makes neighbouring 256-byte pages differ, so data placed a page off is
  // noticed; plain i would repeat.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i ^ (i >> 8));
  fake::QueueBlock(0, 3, block);
  std::vector<uint8_t> buffer(10116, 0xEE);
  ASSERT_EQ(upload(0, buffer.data()), 0);
  EXPECT_EQ(fake::Hex(fake::Writes().at(0)), "A3 00 00 00 84 27 00 00 03 00 00 00");
  EXPECT_EQ(fake::CallsOf(kFakeRead).size(), 160u);

  std::vector<uint8_t> expected = block;
  // At these offsets the two 16-bit halves of a 4-byte value change places: at 12, 0C 0D 0E 0F
  // becomes 0E 0F 0C 0D. An offset listed twice would be swapped back.
  for (uint32_t p :
       {12,  20,  28,  192, 200, 208, 56,  64,  72,  236, 244, 252, 100, 108, 116, 280, 288, 296, 144, 152,
        160, 324, 332, 340, 388, 404, 420, 424, 428, 432, 440, 444, 448, 456, 460, 464, 472, 476, 480}) {
    std::swap(expected[p], expected[p + 2]);
    std::swap(expected[p + 1], expected[p + 3]);
  }
  EXPECT_EQ(buffer, expected);

  FakeReset();
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  fake::QueueBlock(0, 3, block);
  // The 158 data reads before this one succeed, yet the buffer must still hold 0xEE throughout, so
  // the library may hand over the block only once it is complete.
  FakeInjectFault(kFakeRead, 159, kFakeFail, 64);  // the last data read
  EXPECT_EQ(upload(0, buffer.data()), 1);
  EXPECT_EQ(fake::Calls().back().kind, kFakeClose);
  EXPECT_EQ(upload(0x00010000, buffer.data()), 1);
  EXPECT_EQ(upload(0, nullptr), 1);
  EXPECT_EQ(fake::CallsOf(kFakeOpen).size(), 1u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));
}

}  // namespace
