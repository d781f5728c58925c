// What goes wrong on a real bus, over emulated USB: ids that do not match, a device unplugged in the middle
// of a block, a transfer that never completes (stalls and the rest of a misbehaving instrument are in
// usb_misbehaving_test.cpp). Every failure is a failed call, never a hang (the child's alarm guards that),
// and the next call works again once the cause is gone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "tests/usb/emulated_usb.h"
#include "tests/usb/forked.h"
#include "tests/usb/sessions.h"

namespace emulated {
namespace {

int32_t Count(const Chain& chain) {
  uint8_t list[16] = {};
  return QUORVIN_GET(chain.library(), ZRGetUSBDeviceList)(list);
}

// Lists until `wanted` instruments show (libusb hears of a plug on its own thread), at most 10 s.
bool WaitForCount(const Chain& chain, int32_t wanted) {
  for (int i = 0; i < 1000; ++i) {
    if (Count(chain) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<uint8_t> Screenshot(const Chain& chain, uint32_t index, int32_t& result) {
  const ScratchFolder folder("usb_test");
  const std::string path = folder.Path("screen.bmp");
  result = QUORVIN_GET(chain.library(), ZRScreenShoot)(index, path.c_str());
  return FileBytes(path);
}

// The descriptors that the device library's handles hold, each with what it refers to, so that a failed
// comparison shows the odd one: the emulated device nodes (under the test bed's folder) and libusb's timer
// (a timerfd, which nothing else in the process makes). Not every descriptor of the process: the test bed's
// own threads (GLib's) open and close eventfds and sockets whenever they like.
std::multiset<std::string> LibraryDescriptors(const Bus& bus) {
  std::multiset<std::string> open;
  const std::string root = bus.RootDirectory();
  if (DIR* folder = opendir("/proc/self/fd")) {
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      char target[512] = {};
      const ssize_t size = readlinkat(own, entry->d_name, target, sizeof target - 1);
      const std::string name = size > 0 ? target : "?";
      if (name.rfind(root, 0) == 0 || name == "anon_inode:[timerfd]")
        open.insert(std::string(entry->d_name) + " " + name);
    }
    closedir(folder);
  }
  return open;
}

std::string Listed(const std::multiset<std::string>& open) {
  std::string text;
  for (const std::string& line : open) text += line + "\n";
  return text;
}

struct IdCase {
  const char* variable;  // QUORVIN_USB_IDS, null: unset
  uint16_t vendor;
  uint16_t product;
  int32_t listed;
};

TEST(UsbFaults, TheIdsVariableDecidesWhichDevicesCount) {
  const IdCase cases[] = {
      {nullptr, 0x4348, 0x5537, 1},
      {nullptr, 0x1234, 0xABCD, 0},
      {"1234:abcd", 0x1234, 0xABCD, 1},
      {"1234:ABCD", 0x4348, 0x5537, 0},
      {"4348:5537,1234:abcd", 0x1234, 0xABCD, 1},
      {"zz", 0x4348, 0x5537, 1},
      {"1234:abcd,", 0x1234, 0xABCD, 0},
      {"12345:abcd", 0x1234, 0xABCD, 0},
      {"1234-abcd", 0x4348, 0x5537, 1},
      {"", 0x4348, 0x5537, 1},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.variable == nullptr ? "unset" : c.variable);
    InChild([&c] {
      if (c.variable != nullptr) setenv("QUORVIN_USB_IDS", c.variable, 1);
      PowerOn(0x1);
      Bus bus;
      Identity identity;
      identity.vendor = c.vendor;
      identity.product = c.product;
      bus.Plug("1-1", 0, identity);
      Chain chain;
      EXPECT_EQ(Count(chain), c.listed);
      EXPECT_EQ(QUORVIN_GET(chain.library(), ZRUSBCheckConnect)(0), c.listed == 1 ? 0 : 1);
    });
  }
}

TEST(UsbFaults, UnplugInTheMiddleOfABlockFailsAndAReplugWorks) {
  for (const char* read_ahead : {"0", "32"}) {
    SCOPED_TRACE(std::string("read-ahead ") + read_ahead);
    InChild([read_ahead] {
      setenv("QUORVIN_USB_READ_AHEAD", read_ahead, 1);
      PowerOn(0x1);
      const Log reference = ReferenceFamilies(0, 1);
      PowerOn(0x1);
      Bus bus;
      const int first = bus.Plug("1-1", 0);
      Chain chain;
      ASSERT_EQ(Count(chain), 1);
      Faults faults;
      faults.unplug_after_in = 300;  // half the screen
      bus.SetFaults(first, faults);
      int32_t result = 0;
      EXPECT_TRUE(Screenshot(chain, 0, result).empty()) << "no file from a failed capture";
      EXPECT_EQ(result, 1);
      EXPECT_EQ(QUORVIN_GET(chain.library(), ZRUSBCheckConnect)(0), 1) << "gone until replugged";
      bus.Unplug(first);
      ASSERT_TRUE(WaitForCount(chain, 0));
      bus.Plug("1-1", 0);
      ASSERT_TRUE(WaitForCount(chain, 1));
      const Log usb = UsbFamilies(chain, 0, 0, 1);
      EXPECT_EQ(usb.failures(), 0);
      EXPECT_TRUE(usb.bytes() == reference.bytes()) << "the replugged instrument answers as before";
    });
  }
}

TEST(UsbFaults, ATransferThatNeverCompletesFailsWithinTheTimeout) {
  // At once (a command's reply), and in the middle of a block with read-ahead queued.
  for (int after : {0, 200}) {
    SCOPED_TRACE("hang after " + std::to_string(after) + " packets");
    InChild([after] {
      setenv("QUORVIN_USB_TIMEOUT_MS", "500", 1);
      PowerOn(0x1);
      Bus bus;
      const int device = bus.Plug("1-1", 0);
      Chain chain;
      Faults faults;
      faults.hang_after_in = after;
      bus.SetFaults(device, faults);
      int32_t result = 0;
      if (after == 0) {
        EXPECT_EQ(QUORVIN_GET(chain.library(), DSOSetVOLTDIV)(0, 1, 3), 1);
      } else {
        EXPECT_TRUE(Screenshot(chain, 0, result).empty());
        EXPECT_EQ(result, 1);
      }
      // The index is free again: the failed call closed it.
      EXPECT_EQ(QUORVIN_GET(chain.library(), ZRUSBCheckConnect)(0), 0);
    });
  }
}

TEST(UsbFaults, HandlesAreKeptAcrossCallsAndReleasedAtUnload) {
  InChild([] {
    PowerOn(0x3);
    Bus bus;
    bus.Plug("1-1", 0);
    bus.Plug("1-2", 1);
    const auto before = LibraryDescriptors(bus);
    auto chain = std::make_unique<Chain>();
    UsbFamilies(*chain, 0, 0, 0);
    UsbFamilies(*chain, 1, 1, 0);
    const auto descriptors = LibraryDescriptors(bus);
    EXPECT_EQ(descriptors.size(), before.size() + 3) << "two nodes and libusb's timer:\n"
                                                     << Listed(descriptors);
    // Another part of the process opens a descriptor meanwhile, as the test bed's threads do now and then:
    // it is none of the library's.
    const int unrelated = eventfd(0, EFD_CLOEXEC);
    for (uint32_t round = 1; round < 4; ++round) {
      EXPECT_EQ(UsbFamilies(*chain, 0, 0, round).failures(), 0);
      EXPECT_EQ(UsbFamilies(*chain, 1, 1, round).failures(), 0);
      EXPECT_EQ(Count(*chain), 2);
    }
    EXPECT_EQ(Listed(LibraryDescriptors(bus)), Listed(descriptors)) << "the same handles on every call";
    EXPECT_EQ(bus.InterfaceClaims(0), 1);
    EXPECT_EQ(bus.InterfaceClaims(1), 1);
    EXPECT_TRUE(bus.InterfaceHeld(0));
    chain.reset();  // unloads the device library
    EXPECT_FALSE(bus.InterfaceHeld(0)) << "released at unload";
    EXPECT_FALSE(bus.InterfaceHeld(1));
    EXPECT_EQ(Listed(LibraryDescriptors(bus)), Listed(before)) << "every node and libusb's timer closed";
    close(unrelated);
  });
}

}  // namespace
}  // namespace emulated
