// Threads over emulated USB: several threads on one index never interleave their packets (the instrument
// would see a broken protocol), an open waits for the thread that holds the index, bounded by the timeout,
// and threads on separate indexes each get what a single thread gets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "quorvindev.h"
#include "tests/usb/emulated_usb.h"
#include "tests/usb/forked.h"
#include "tests/usb/sessions.h"

namespace emulated {
namespace {

// `threads` threads, each running a few rounds of commands, meter reads, information and settings blocks
// and one screenshot on device index 0.
void ManyThreadsOnOneIndex(int threads) {
  InChild([threads] {
    // Seven transactions may stand ahead of an open; the bound is not what this case is about.
    setenv("QUORVIN_USB_TIMEOUT_MS", "20000", 1);
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    Chain chain;
    const LoadedLibrary& library = chain.library();
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          failures += QUORVIN_GET(library, DSOSetVOLTDIV)(0, 1, (t + round) % 8) != 0;
          DmmInfo reading{};
          failures += QUORVIN_GET(library, DMMGetInfo)(0, &reading) != 0;
          DeviceInfo info{};
          failures += QUORVIN_GET(library, ZRGetDeviceInfo)(0, &info) != 0;
          failures += info.wordW2 != 0;
          std::vector<uint8_t> settings(10116);
          failures += QUORVIN_GET(library, DSOUploadSetting)(0, settings.data()) != 0;
        }
        std::vector<uint8_t> status(64);
        failures += QUORVIN_GET(library, DSOGetStatus)(0, status.data()) != 0;
      });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0) << "every call succeeds";
    EXPECT_EQ(VirtualFaultCount(), 0u) << "no packets interleaved";
  });
}

TEST(UsbThreads, TwoThreadsOnOneIndex) {
  ManyThreadsOnOneIndex(2);
}
TEST(UsbThreads, EightThreadsOnOneIndex) {
  ManyThreadsOnOneIndex(8);
}

TEST(UsbThreads, ThreadsOnSeparateIndexesGetWhatOneThreadGets) {
  InChild([] {
    constexpr uint32_t kDevices = 3;
    PowerOn(0x7);
    std::vector<Log> reference;
    for (uint32_t slot = 0; slot < kDevices; ++slot) reference.push_back(ReferenceFamilies(slot, slot));
    PowerOn(0x7);
    Bus bus;
    for (uint32_t slot = 0; slot < kDevices; ++slot) bus.Plug("1-" + std::to_string(slot + 1), slot);
    Chain chain;
    std::vector<Log> together(kDevices);
    std::vector<std::thread> workers;
    for (uint32_t slot = 0; slot < kDevices; ++slot)
      workers.emplace_back([&, slot] { together[slot] = UsbFamilies(chain, slot, slot, slot); });
    for (std::thread& worker : workers) worker.join();
    for (uint32_t slot = 0; slot < kDevices; ++slot) {
      SCOPED_TRACE("index " + std::to_string(slot));
      EXPECT_EQ(together[slot].failures(), 0);
      EXPECT_TRUE(together[slot].bytes() == reference[slot].bytes());
    }
    EXPECT_EQ(VirtualFaultCount(), 0u);
  });
}

using Open = decltype(&CH375OpenDevice);
using Close = decltype(&CH375CloseDevice);

TEST(UsbThreads, AnOpenWaitsForTheHolderBoundedByTheTimeout) {
  InChild([] {
    setenv("QUORVIN_USB_TIMEOUT_MS", "1000", 1);
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    Chain chain;
    const auto open = reinterpret_cast<Open>(chain.DeviceFunction("CH375OpenDevice"));
    const auto close = reinterpret_cast<Close>(chain.DeviceFunction("CH375CloseDevice"));
    const auto check = QUORVIN_GET(chain.library(), ZRUSBCheckConnect);
    ASSERT_NE(open(0), 0xFFFFFFFFu);
    EXPECT_EQ(open(0), 0xFFFFFFFFu) << "a second open by the holder fails at once";

    // Held past the timeout: the other thread's open fails.
    int32_t waited = -1;
    std::thread([&] { waited = check(0); }).join();
    EXPECT_EQ(waited, 1);

    // Closed while the other thread waits: its open goes through.
    std::atomic<bool> started{false};
    std::thread other([&] {
      started = true;
      waited = check(0);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(0);
    other.join();
    EXPECT_EQ(waited, 0);
    // A close from a thread that does not hold the index changes nothing.
    ASSERT_NE(open(0), 0xFFFFFFFFu);
    std::thread([&] { close(0); }).join();
    std::thread([&] { waited = check(0); }).join();
    EXPECT_EQ(waited, 1);
    close(0);
  });
}

}  // namespace
}  // namespace emulated
