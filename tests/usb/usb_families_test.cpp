// Each family once through the real chain over emulated USB, byte for byte against the reference, with
// read-ahead and without it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/usb/emulated_usb.h"
#include "tests/usb/forked.h"
#include "tests/usb/sessions.h"

namespace emulated {
namespace {

void ExpectSameAsReference(const char* read_ahead, bool timing = false) {
  InChild([read_ahead, timing] {
    if (read_ahead != nullptr) setenv("QUORVIN_USB_READ_AHEAD", read_ahead, 1);
    PowerOn(0x1);
    const Log reference = ReferenceFamilies(0, 3);
    ASSERT_EQ(reference.failures(), 0);
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    bus.EnableTiming(timing);
    Chain chain;
    const Log usb = UsbFamilies(chain, 0, 0, 3);
    EXPECT_EQ(usb.failures(), 0);
    ASSERT_EQ(usb.bytes().size(), reference.bytes().size());
    EXPECT_TRUE(usb.bytes() == reference.bytes()) << "the bytes differ from the reference";
    EXPECT_EQ(VirtualFaultCount(), 0u);
    EXPECT_EQ(bus.InterfaceClaims(0), 1) << "one claim, kept across the library's open/close pairs";
  });
}

TEST(UsbFamilies, ByteExactWithReadAhead) {
  ExpectSameAsReference(nullptr);
}
TEST(UsbFamilies, ByteExactWithoutReadAhead) {
  ExpectSameAsReference("0");
}
TEST(UsbFamilies, ByteExactWithOneTransferOfReadAhead) {
  ExpectSameAsReference("1");
}

// The endpoints come from the interface descriptor: a device with other addresses works the same.
TEST(UsbFamilies, ByteExactWithOtherEndpointAddresses) {
  InChild([] {
    PowerOn(0x1);
    const Log reference = ReferenceFamilies(0, 2);
    PowerOn(0x1);
    Bus bus;
    Identity identity;
    identity.out = 0x01;
    identity.in = 0x83;
    bus.Plug("1-1", 0, identity);
    Chain chain;
    const Log usb = UsbFamilies(chain, 0, 0, 2);
    EXPECT_EQ(usb.failures(), 0);
    EXPECT_TRUE(usb.bytes() == reference.bytes());
  });
}

}  // namespace
}  // namespace emulated
