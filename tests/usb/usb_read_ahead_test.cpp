// Read-ahead keeps IN transfers queued past what a transaction reads; at the close they are cancelled and
// whatever arrived all the same is kept for the next reads. Read straight through the device functions, a
// screen split over two transactions must come out whole and in order, with read-ahead and without.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "quorvindev.h"
#include "tests/usb/emulated_usb.h"
#include "tests/usb/forked.h"
#include "tests/usb/sessions.h"
#include "transport/block.h"

namespace emulated {
namespace {

TEST(UsbReadAhead, AScreenSplitOverTwoTransactionsArrivesWholeAndInOrder) {
  for (const char* depth : {"0", "1", "32", "200"}) {
    SCOPED_TRACE(std::string("read-ahead ") + depth);
    InChild([depth] {
      setenv("QUORVIN_USB_READ_AHEAD", depth, 1);
      PowerOn(0x1);
      std::vector<uint8_t> screen(38400);
      ASSERT_TRUE(quorvin::DevBulkRead(sim::Library(), 0, 38400, 5, screen.data()));
      PowerOn(0x1);
      Bus bus;
      bus.Plug("1-1", 0);
      Chain chain;
      const auto open = reinterpret_cast<decltype(&CH375OpenDevice)>(chain.DeviceFunction("CH375OpenDevice"));
      const auto close =
          reinterpret_cast<decltype(&CH375CloseDevice)>(chain.DeviceFunction("CH375CloseDevice"));
      const auto write = reinterpret_cast<decltype(&CH375WriteData)>(chain.DeviceFunction("CH375WriteData"));
      const auto read = reinterpret_cast<decltype(&CH375ReadData)>(chain.DeviceFunction("CH375ReadData"));
      std::vector<uint8_t> got;
      auto read_pieces = [&](int pieces) {
        for (int i = 0; i < pieces; ++i) {
          uint8_t piece[64] = {};
          uint32_t count = 64;
          ASSERT_NE(read(0, piece, &count), 0);
          ASSERT_EQ(count, 64u);
          got.insert(got.end(), piece, piece + 64);
        }
      };
      ASSERT_NE(open(0), 0xFFFFFFFFu);
      const uint8_t request[12] = {0xA3, 0, 0, 0, 0x00, 0x96, 0, 0, 5, 0, 0, 0};
      uint32_t count = 12;
      ASSERT_NE(write(0, request, &count), 0);
      uint8_t preamble[64];
      count = 5;
      ASSERT_NE(read(0, preamble, &count), 0);
      read_pieces(10);
      close(0);  // with read-ahead, more pieces are on their way or already in
      ASSERT_NE(open(0), 0xFFFFFFFFu);
      read_pieces(590);
      close(0);
      ASSERT_EQ(got.size(), screen.size());
      EXPECT_TRUE(got == screen) << "bytes lost or reordered across the close";
    });
  }
}

}  // namespace
}  // namespace emulated
