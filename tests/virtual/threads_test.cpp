// Several threads drive the virtual instrument at once, each on a slot of its own, through the library's own
// operations: controls, reads, the multimeter, the device information, the settings block, the screen
// capture, the frequency plan and the download. What each thread gets, byte for byte, must be what the same
// calls give on a single thread. The thread-sanitizer build runs this too.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/catalogue.h"
#include "devices/virtual/virtual_instrument.h"
#include "tests/support/call_log.h"
#include "tests/support/families.h"

namespace quorvin {
namespace {

constexpr uint32_t kFirstSlot = 1;
constexpr uint32_t kSlots = 6;  // slots 1 to 6
constexpr int kRounds = 3;

using Log = CallLog;

Log Session(uint32_t slot) {
  const DeviceLibrary device = sim::Library();
  const DeviceHandle handle = slot;
  Log log;
  for (int round = 0; round < kRounds; ++round) {
    const int32_t step = static_cast<int32_t>(slot) * 10 + round;
    log.Result(SetControl(device, handle, Control("DSOSetTimeBase"), 0, step % 20));
    log.Result(SetControl(device, handle, Control("DDSSetPowerOn"), 1));
    log.Result(WriteTdc(device, handle, slot, static_cast<uint32_t>(step)));
    uint32_t low = 0, high = 0;
    log.Result(ReadTdc(device, handle, &low, &high));
    log.Add(low);
    log.Add(high);
    const WaveCalData written{{slot, 2, 3, static_cast<uint32_t>(round)}};
    log.Result(WriteWaveCalData(device, handle, &written));
    WaveCalData read{};
    log.Result(ReadWaveCalData(device, handle, &read));
    log.Add(read);
    log.Result(SetEtsUpdate(device, handle, round & 1));
    uint8_t ets = 0;
    log.Result(GetEtsUpdate(device, handle, &ets));
    log.Add(ets);
    const std::optional<uint8_t> function = GetFunction(device, handle);
    log.Add(function ? int32_t{*function} : -1);
    families::CoreFamilies(device, handle,
                           {step % 8, 1000.0 * step,
                            [step, slot](uint32_t) {
                              std::vector<uint16_t> samples(1000 + static_cast<std::size_t>(step));
                              for (std::size_t i = 0; i < samples.size(); ++i)
                                samples[i] = static_cast<uint16_t>(i * slot);
                              return samples;
                            }},
                           log);
  }
  return log;
}

void PowerOn() {
  VirtualReset(42);
  VirtualSetSlots(((1u << kSlots) - 1) << kFirstSlot);
}

TEST(VirtualInstrumentThreads, EachThreadGetsWhatASingleThreadGets) {
  Log alone[kFirstSlot + kSlots];
  PowerOn();
  for (uint32_t slot = kFirstSlot; slot < kFirstSlot + kSlots; ++slot) alone[slot] = Session(slot);
  EXPECT_EQ(VirtualFaultCount(), 0u);

  Log together[kFirstSlot + kSlots];
  PowerOn();
  std::vector<std::thread> threads;
  for (uint32_t slot = kFirstSlot; slot < kFirstSlot + kSlots; ++slot)
    threads.emplace_back([slot, &together] { together[slot] = Session(slot); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(VirtualFaultCount(), 0u);

  for (uint32_t slot = kFirstSlot; slot < kFirstSlot + kSlots; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    EXPECT_EQ(alone[slot].failures(), 0) << "every call succeeds";
    ASSERT_EQ(together[slot].bytes().size(), alone[slot].bytes().size());
    EXPECT_TRUE(together[slot].bytes() == alone[slot].bytes());
  }
}

}  // namespace
}  // namespace quorvin

namespace quorvin {
namespace {

// Eight threads share one slot: each open waits for the other thread's close, so every transaction
// succeeds whole and the instrument sees no broken protocol.
TEST(VirtualInstrumentThreads, EightThreadsShareOneSlot) {
  VirtualReset(7);
  const DeviceLibrary device = sim::Library();
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &device, &failures] {
      for (int round = 0; round < 20; ++round) {
        failures[t] += !SetControl(device, 0, Control("DSOSetVOLTDIV"), 1, (t + round) % 8);
        DmmInfo reading{};
        failures[t] += !DmmGetInfo(device, 0, &reading);
        DeviceInfo info{};
        failures[t] += !GetDeviceInfo(device, 0, &info);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(VirtualFaultCount(), 0u);
}

// A slot held past the bound: the other thread's open fails and is logged; once closed it opens again.
TEST(VirtualInstrumentThreads, AnOpenWaitsBoundedForTheHolder) {
  VirtualReset(7);
  ASSERT_NE(VirtualDeviceOpen(0), 0xFFFFFFFFu);
  uint32_t opened = 0;
  std::thread([&opened] { opened = VirtualDeviceOpen(0); }).join();
  EXPECT_EQ(opened, 0xFFFFFFFFu);
  ASSERT_EQ(VirtualFaultCount(), 1u);
  char text[128] = {};
  VirtualFaultText(0, text, sizeof text);
  EXPECT_NE(std::string(text).find("held by another thread"), std::string::npos) << text;
  std::thread other([&opened] { opened = VirtualDeviceOpen(0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  VirtualDeviceClose(0);
  other.join();
  EXPECT_EQ(opened, 0u) << "the waiting open goes through at the close";
  std::thread([] { VirtualDeviceClose(0); }).join();
  EXPECT_EQ(VirtualFaultCount(), 1u);
}

}  // namespace
}  // namespace quorvin
