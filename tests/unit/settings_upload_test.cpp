// The settings upload: the offsets of the exchanged words, the exchange itself, and the block read straight
// into the caller's buffer, against the fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "data/settings_upload.h"
#include "support/fake_fixture.h"
#include "transport/block.h"

namespace quorvin {
namespace {

// The exchanged words as the instrument's settings layout lists them, run by run.
constexpr uint32_t kListedOffsets[] = {
    12,  20,  28,  192, 200, 208,  // run 1, repeat 0
    56,  64,  72,  236, 244, 252,  // repeat 1
    100, 108, 116, 280, 288, 296,  // repeat 2
    144, 152, 160, 324, 332, 340,  // repeat 3
    388, 404, 420,                 // run 2
    424, 428, 432,                 // run 3, repeat 0
    440, 444, 448,                 // repeat 1
    456, 460, 464,                 // repeat 2
    472, 476, 480,                 // repeat 3
};

// The comparison covers order as well as values. The listed numbers follow fixed steps: in run 1
// each repeat lies 44 further on (12, 56, 100, 144) and its second three words lie 180 behind the
// first three (12 and 192); in run 3 each repeat lies 16 further on.
TEST(SettingsUploadTest, OffsetsBuiltByTheRulesAreTheListedOnes) {
  EXPECT_EQ(std::vector<uint32_t>(kSwappedWordOffsets.begin(), kSwappedWordOffsets.end()),
            std::vector<uint32_t>(std::begin(kListedOffsets), std::end(kListedOffsets)));
}

// The fifth byte, 9, lies behind the word and must stay. The expected results also rule out a full
// byte reversal, which would turn 1 2 3 4 into 4 3 2 1 instead of 3 4 1 2.
TEST(SettingsUploadTest, SwapHalvesExchangesThePairsAndKeepsEachPairsOrder) {
  struct Case {
    std::vector<uint8_t> before, after;
  };
  for (const Case& c :
       {Case{{1, 2, 3, 4, 9}, {3, 4, 1, 2, 9}}, Case{{0xFF, 0, 0, 0x80, 9}, {0, 0x80, 0xFF, 0, 9}}}) {
    std::vector<uint8_t> word = c.before;
    SwapHalves(word.data());
    EXPECT_EQ(word, c.after);
  }
}

// The delivered block with the listed words exchanged byte-wise: b0 b1 b2 b3 -> b2 b3 b0 b1.
std::vector<uint8_t> Exchanged(std::vector<uint8_t> block) {
  // Works from the listed offsets rather than kSwappedWordOffsets, so the expected block does not
  // depend on the table under test. The words do not overlap, so their order has no effect on the
  // result.
  for (uint32_t p : kListedOffsets) {
    // All four bytes are copied first, because the assignments below overwrite bytes that are
    // still needed.
    const std::array<uint8_t, 4> b{block[p], block[p + 1], block[p + 2], block[p + 3]};
    block[p] = b[2];
    block[p + 1] = b[3];
    block[p + 2] = b[0];
    block[p + 3] = b[1];
  }
  return block;
}

class UploadSettingTest : public FakeDeviceTest {
 protected:
  DeviceLibrary device = fake::Library();
  // Builds the same block on every call. The multiplication wraps at 32 bits, and the top byte of
  // each step is taken. Known values then go over two places: 1 to 8 at 420, which covers the
  // adjacent exchanged words 420 and 424, and 1 to 4 at 12, the first exchanged word.
  static std::vector<uint8_t> Block() {
    std::vector<uint8_t> block(kSettingsLength);
    uint32_t x = 0x12345678;
    for (uint8_t& byte : block) byte = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    for (uint8_t i = 0; i < 8; ++i) block[420 + i] = static_cast<uint8_t>(i + 1);
    for (uint8_t i = 0; i < 4; ++i) block[12 + i] = static_cast<uint8_t>(i + 1);
    return block;
  }
};

TEST_F(UploadSettingTest, ReadsBlockThreeIntoTheBufferAndExchangesTheListedWords) {
  const std::vector<uint8_t> block = Block();
  fake::QueueBlock(1, kBlockSettings, block);
  std::vector<uint8_t> buffer(kSettingsLength + 16, 0xEE);
  EXPECT_TRUE(UploadSetting(device, 0x00040001, buffer.data()));

  const std::vector<fake::Call> calls = fake::Calls();
  // Four calls are open, request, first read and close. The 10116 bytes take 159 data reads of 64,
  // as 158 reads cover only 10112.
  ASSERT_EQ(calls.size(), 4u + 159u);
  EXPECT_EQ(fake::Hex(calls[1].data), "A3 00 00 00 84 27 00 00 03 00 00 00");
  EXPECT_EQ(calls[2].asked, 3u);
  EXPECT_EQ(calls.back().kind, kFakeClose);

  const std::vector<uint8_t> delivered(buffer.begin(), buffer.begin() + kSettingsLength);
  EXPECT_EQ(delivered, Exchanged(block));
  // The 159 reads ask for 10176 bytes, 60 more than the block holds; none of that surplus may
  // reach the guard bytes.
  EXPECT_TRUE(
      std::all_of(buffer.begin() + kSettingsLength, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(fake::Hex({buffer.begin() + 12, buffer.begin() + 16}), "03 04 01 02");
  // The two adjacent words are exchanged each within itself; no byte crosses from 420 to 424.
  EXPECT_EQ(fake::Hex({buffer.begin() + 420, buffer.begin() + 428}), "03 04 01 02 07 08 05 06");
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 12, buffer.begin()));
  // The last exchanged word starts at 480, so everything from 484 on must arrive unchanged.
  EXPECT_TRUE(std::equal(block.begin() + 484, block.end(), buffer.begin() + 484));

  // A second upload into the same buffer gives the same: each delivery is exchanged once.
  fake::QueueBlock(1, kBlockSettings, block);
  // The buffer already holds exchanged words here. Exchanging them once more would restore the
  // delivered order, so the result is right only if the new block replaces the old bytes first.
  EXPECT_TRUE(UploadSetting(device, 0x00040001, buffer.data()));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + kSettingsLength), Exchanged(block));
}

TEST_F(UploadSettingTest, FailureLeavesTheBufferAsItWas) {
  struct Case {
    const char* what;
    DeviceHandle handle;
    void (*script)();
    std::size_t calls;
  };
  // The last case counts open, request and first read, then 80 data reads of which the last fails,
  // then close. Read 0 is the short first read, so read 80 is the 80th data read.
  const Case cases[] = {
      {"transport 1", 0x00010000, [] {}, 0},
      {"transport 2", 0x00020000, [] {}, 0},
      {"open fails", 0, [] { FakeSetOpenResult(0, kOpenFailed); }, 1},
      {"a data read halfway fails", 0, [] { FakeInjectFault(kFakeRead, 80, kFakeFail, 64); }, 3 + 80 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReset();
    fake::QueueBlock(0, kBlockSettings, Block());
    c.script();
    std::vector<uint8_t> buffer(kSettingsLength, 0xEE);
    EXPECT_FALSE(UploadSetting(device, c.handle, buffer.data()));
    EXPECT_EQ(fake::Calls().size(), c.calls);
    // In the last case 79 data reads succeed before the fault, yet none of their bytes may show in
    // the caller's buffer.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

// The null check comes before the open, so the refusal costs no device call.
TEST_F(UploadSettingTest, NullBufferAsksTheDeviceNothing) {
  EXPECT_FALSE(UploadSetting(device, 0, nullptr));
  EXPECT_EQ(fake::Calls().size(), 0u);
}

}  // namespace
}  // namespace quorvin
