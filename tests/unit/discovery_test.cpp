// Device listing from the slot bitmap, and the connection check.
#include <gtest/gtest.h>

#include "support/fake_fixture.h"
#include "transport/discovery.h"

namespace quorvin {
namespace {

class DiscoveryTest : public FakeDeviceTest {
 protected:
  DeviceLibrary device = fake::Library();
};

// Each slot's 2-bit code decides alone; code 1 is the only one that means present.
TEST_F(DiscoveryTest, ListFollowsTheSlotBitmap) {
  struct Case {
    uint32_t bitmap;
    std::vector<int> present;
  };
  for (const Case& c : {Case{0xFFFFFFFFu, {}}, Case{0, {}}, Case{0x9, {0}}, Case{1u << 30, {15}},
                        Case{0x55555555u, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
                        Case{0xAAAAAAAAu, {}}, Case{0x1D, {0, 2}}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bitmap);
    FakeReset();
    FakeSetOpenResult(kSlotBitmapIndex, c.bitmap);
    uint8_t list[20];
    std::fill(std::begin(list), std::end(list), 0xEE);
    EXPECT_EQ(EnumerateSlots(device, list), static_cast<int32_t>(c.present.size()));
    for (int slot = 0; slot < 16; ++slot) {
      const bool expected = std::find(c.present.begin(), c.present.end(), slot) != c.present.end();
      EXPECT_EQ(list[slot], expected ? 1 : 0) << slot;
    }
    for (int i = 16; i < 20; ++i) EXPECT_EQ(list[i], 0xEE) << "nothing after the 16 bytes";
    EXPECT_EQ(fake::Trace(), "open 4294967295") << "the query is not followed by a close";
  }
}

TEST_F(DiscoveryTest, CheckConnectOpensAndClosesTheBareIndex) {
  EXPECT_TRUE(IndexCheckConnect(device, 3));
  EXPECT_EQ(fake::Trace(), "open 3, close 3");

  FakeReset();
  FakeSetOpenResult(5, kOpenFailed);
  EXPECT_FALSE(IndexCheckConnect(device, 5));
  EXPECT_EQ(fake::Trace(), "open 5");

  FakeReset();  // the whole 32-bit value reaches the device library: no transport field here
  EXPECT_TRUE(IndexCheckConnect(device, 0x00010002));
  EXPECT_EQ(fake::Trace(), "open 65538, close 65538");

  FakeReset();  // the slot query answers any open with the bitmap; it is not an instrument
  FakeSetOpenResult(kSlotBitmapIndex, 0x1);
  EXPECT_FALSE(IndexCheckConnect(device, kSlotBitmapIndex));
  EXPECT_EQ(fake::Trace(), "");
}

}  // namespace
}  // namespace quorvin
