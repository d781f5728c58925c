// The discovery exports of the shipped library, looked up by name and driven against the shared fake.
#include <gtest/gtest.h>

#include "support/fake_fixture.h"
#include "support/loaded_library.h"

namespace {

// Checks which devices the library reports, how it probes a single one, and that the exports with
// fixed answers make no device call at all.
class DiscoveryExportsTest : public FakeDeviceTest {
 protected:
  LoadedLibrary library;
};

TEST_F(DiscoveryExportsTest, DeviceListAndConnectionCheck) {
  auto list_devices = QUORVIN_GET(library, ZRGetUSBDeviceList);
  auto check_connect = QUORVIN_GET(library, ZRUSBCheckConnect);

  // Each slot has two bits, and 01 means present. 0x9 is 10 01 in binary, so slot 0 counts and
  // slot 1 does not, which leaves one entry set and fifteen zero.
  FakeSetOpenResult(0xFFFFFFFFu, 0x9);
  uint8_t list[16];
  std::fill(std::begin(list), std::end(list), 0xEE);
  EXPECT_EQ(list_devices(list), 1);
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(std::count(std::begin(list), std::end(list), 0), 15);

  FakeReset();
  EXPECT_EQ(list_devices(nullptr), 0);
  EXPECT_EQ(fake::Calls().size(), 0u) << "a null list asks the device library nothing";

  EXPECT_EQ(check_connect(0), 0);
  EXPECT_EQ(fake::Trace(), "open 0, close 0");
  FakeReset();
  // Makes the open of device 1 fail. The trace then has no close, because there is nothing to
  // close.
  FakeSetOpenResult(1, 0xFFFFFFFFu);
  EXPECT_EQ(check_connect(1), 1);
  EXPECT_EQ(fake::Trace(), "open 1");
}

TEST_F(DiscoveryExportsTest, FixedAnswersTouchNothing) {
  auto com_list = QUORVIN_GET(library, ZRGetCOMDeviceList);
  auto net_check = QUORVIN_GET(library, ZRNetCheckConnect);
  auto sync_work = QUORVIN_GET(library, ZRSetSyncWork);
  for (uint32_t argument : {0u, 1u, 0xFFFFFFFFu}) {
    EXPECT_EQ(com_list(argument), 1);
    EXPECT_EQ(net_check(argument, argument), 0);
    EXPECT_EQ(sync_work(argument, argument), 0);
  }
  // No reset is needed inside the loop, since one count covers all nine calls.
  EXPECT_EQ(fake::Calls().size(), 0u);
  EXPECT_EQ(reinterpret_cast<void*>(net_check), reinterpret_cast<void*>(sync_work)) << "one entry, two names";
}

}  // namespace
