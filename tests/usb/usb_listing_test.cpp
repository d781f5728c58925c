// Listing through the real chain: which devices count as instruments, and the stable index order.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "devices/virtual/virtual_instrument.h"
#include "quorvin.h"
#include "tests/usb/emulated_usb.h"
#include "tests/usb/forked.h"
#include "tests/usb/usb_chain.h"

namespace emulated {
namespace {

std::array<uint8_t, 16> List(const Chain& chain, int32_t& count) {
  std::array<uint8_t, 16> list{};
  count = QUORVIN_GET(chain.library(), ZRGetUSBDeviceList)(list.data());
  return list;
}

// The slot of the virtual instrument behind a device index, read from its device information block.
uint32_t VirtualSlotBehind(const Chain& chain, uint32_t index) {
  DeviceInfo info{};
  if (QUORVIN_GET(chain.library(), ZRGetDeviceInfo)(index, &info) != 0) return 0xFFFFFFFFu;
  return info.wordW2;  // the virtual instrument puts its slot number there
}

TEST(UsbListing, TwoInstrumentsOnDifferentPortsInPortOrder) {
  InChild([] {
    VirtualReset(1);
    VirtualSetSlots(0x7);
    Bus bus;
    // Plugged in the opposite order of their ports, and one on the second bus.
    bus.Plug("2-1", 0);
    bus.Plug("1-2", 1);
    bus.Plug("1-1", 2);
    Chain chain;
    int32_t count = 0;
    const auto list = List(chain, count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 1);
    EXPECT_EQ(list[2], 1);
    EXPECT_EQ(list[3], 0);
    // Index order follows bus and port, not the order of plugging.
    EXPECT_EQ(VirtualSlotBehind(chain, 0), 2u);
    EXPECT_EQ(VirtualSlotBehind(chain, 1), 1u);
    EXPECT_EQ(VirtualSlotBehind(chain, 2), 0u);
    EXPECT_EQ(QUORVIN_GET(chain.library(), ZRUSBCheckConnect)(0), 0);
    EXPECT_EQ(QUORVIN_GET(chain.library(), ZRUSBCheckConnect)(3), 1);
  });
}

}  // namespace
}  // namespace emulated
