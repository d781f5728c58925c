// Each measured operation twice: through the shipped library, and as the floor, the same device calls written
// out by hand with the packet built in place and the data read straight into the caller's memory. Both run
// against the floor device (floor_device.cpp), which answers at once.
//
//   quorvin_floor calls OPERATION library|floor COUNT   runs MeasuredCalls: callgrind counts its instructions
//   quorvin_floor allocations OPERATION                  heap allocations per call, library and floor
//   quorvin_floor time OPERATION library|floor           nanoseconds per call, the median of 15 batches
//
// Operations: set-volt-div (DSOSetVOLTDIV), meter (DMMGetInfo), device-info (ZRGetDeviceInfo), settings
// (DSOUploadSetting), screenshot (ZRScreenShoot to /dev/null); and the block reads alone, as the library's
// core makes them for those exports (meter-block, device-info-block, settings-block), bound to the same
// device library.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "allocation_count.h"
#include "quorvin.h"
#include "quorvindev.h"
#include "transport/block.h"

namespace {

constexpr uint32_t kIndex = 0;
constexpr uint32_t kScreenRaw = 38400;
constexpr uint32_t kScreenBitmap = 230454;
constexpr uint32_t kSettings = 10116;

// What every operation may write into, owned by the program so that no call allocates on its behalf.
struct CallerMemory {
  DmmInfo meter;
  DeviceInfo info;
  alignas(64) uint8_t settings[10176];
  alignas(64) uint8_t raw[kScreenRaw];
  alignas(64) uint8_t image[kScreenBitmap];
  alignas(64) uint8_t picture[kScreenBitmap];  // what the floor copies into the image
};

CallerMemory* memory = nullptr;

// The device library as the shipped library binds it.
constinit const quorvin::DeviceLibrary kDevice = {&CH375OpenDevice, &CH375CloseDevice, &CH375WriteData,
                                                  &CH375ReadData};

// Makes the compiler assume that the bytes at `memory` are read.
void Keep(const void* bytes) {
  __asm__ volatile("" : : "r"(bytes) : "memory");
}

// The block reads of DMMGetInfo and ZRGetDeviceInfo (into the call's own frame) and of DSOUploadSetting (into
// the caller's buffer, which a failed read must leave untouched).
int MeterBlock() {
  uint8_t frame[22];
  const bool read = quorvin::DevBulkReadInto(kDevice, kIndex, sizeof frame, 8, frame);
  Keep(frame);
  return read ? 0 : 1;
}
int DeviceInfoBlock() {
  uint8_t block[176];
  const bool read = quorvin::DevBulkReadInto(kDevice, kIndex, sizeof block, 6, block);
  Keep(block);
  return read ? 0 : 1;
}
int SettingsBlock() {
  return quorvin::DevBulkRead(kDevice, kIndex, kSettings, 3, memory->settings) ? 0 : 1;
}

// The hand-written block read: request, preamble read, `length / 64` data reads straight into `destination`
// (which has room for whole pieces), close.
int BlockReadFloor(uint32_t length, uint32_t block, uint8_t* destination) {
  const uint32_t packet[3] = {0xA3, length, block};
  if (CH375OpenDevice(kIndex) == QUORVINDEV_OPEN_FAILED) return 0;
  uint32_t count = sizeof packet;
  int ok = CH375WriteData(kIndex, packet, &count);
  uint8_t preamble[64];
  count = block;
  ok = ok && CH375ReadData(kIndex, preamble, &count);
  for (uint32_t offset = 0; ok && offset < length; offset += 64) {
    count = 64;
    ok = CH375ReadData(kIndex, destination + offset, &count);
  }
  CH375CloseDevice(kIndex);
  return ok;
}

int SetVoltDivFloor() {
  const uint32_t packet[3] = {0xA0, 17, 0x00010005};
  if (CH375OpenDevice(kIndex) == QUORVINDEV_OPEN_FAILED) return 1;
  uint32_t count = sizeof packet;
  uint32_t reply[16];
  reply[0] = 0;
  int ok = CH375WriteData(kIndex, packet, &count);
  count = sizeof reply;
  ok = ok && CH375ReadData(kIndex, reply, &count);
  CH375CloseDevice(kIndex);
  return ok && reply[0] == 0x84 ? 0 : 1;
}

int ScreenshotFloor() {
  if (!BlockReadFloor(kScreenRaw, 5, memory->raw)) return 1;
  std::memcpy(memory->image, memory->picture, kScreenBitmap);
  const int file = open("/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file < 0) return 1;
  const bool written = write(file, memory->image, kScreenBitmap) == kScreenBitmap;
  return close(file) == 0 && written ? 0 : 1;
}

struct Operation {
  std::string_view name;
  int (*library)();
  int (*floor)();
};

const Operation kOperations[] = {
    {"set-volt-div", [] { return DSOSetVOLTDIV(kIndex, 1, 5); }, SetVoltDivFloor},
    {"meter", [] { return DMMGetInfo(kIndex, &memory->meter); },
     [] { return BlockReadFloor(22, 8, memory->settings); }},
    {"device-info", [] { return ZRGetDeviceInfo(kIndex, &memory->info); },
     [] { return BlockReadFloor(176, 6, memory->settings); }},
    {"settings", [] { return DSOUploadSetting(kIndex, memory->settings); },
     [] { return BlockReadFloor(kSettings, 3, memory->settings); }},
    {"screenshot", [] { return ZRScreenShoot(kIndex, "/dev/null"); }, ScreenshotFloor},
    {"meter-block", MeterBlock, [] { return BlockReadFloor(22, 8, memory->settings); }},
    {"device-info-block", DeviceInfoBlock, [] { return BlockReadFloor(176, 6, memory->settings); }},
    {"settings-block", SettingsBlock, [] { return BlockReadFloor(kSettings, 3, memory->settings); }},
};

}  // namespace

// The function whose instructions callgrind counts (--toggle-collect=MeasuredCalls).
extern "C" __attribute__((noinline)) int MeasuredCalls(int (*call)(), long count) {
  int results = 0;
  for (long i = 0; i < count; ++i) results += call();
  return results;
}

namespace {

double NanosecondsPerCall(int (*call)()) {
  constexpr int kBatches = 15;
  constexpr int kCallsPerBatch = 200;
  std::vector<double> batches;
  for (int batch = 0; batch < kBatches; ++batch) {
    const auto start = std::chrono::steady_clock::now();
    MeasuredCalls(call, kCallsPerBatch);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    batches.push_back(took.count() / kCallsPerBatch);
  }
  std::nth_element(batches.begin(), batches.begin() + kBatches / 2, batches.end());
  return batches[kBatches / 2];
}

double AllocationsPerCall(int (*call)()) {
  constexpr int kCalls = 100;
  floor_bench::StartCountingAllocations();
  MeasuredCalls(call, kCalls);
  return static_cast<double>(floor_bench::StopCountingAllocations()) / kCalls;
}

int Usage() {
  std::fprintf(stderr,
               "usage: quorvin_floor calls OPERATION library|floor COUNT\n"
               "       quorvin_floor allocations OPERATION\n"
               "       quorvin_floor time OPERATION library|floor\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string_view mode = argv[1];
  const Operation* operation = nullptr;
  for (const Operation& candidate : kOperations)
    if (candidate.name == argv[2]) operation = &candidate;
  if (operation == nullptr) return Usage();
  memory = new CallerMemory{};
  std::memset(memory->picture, 0x5A, sizeof memory->picture);

  auto side = [&](const char* name) {
    return std::string_view(name) == "floor" ? operation->floor : operation->library;
  };
  if (mode == "allocations") {
    operation->library();  // the first call may bind symbols, which allocates nothing of the library's
    std::printf("%g %g\n", AllocationsPerCall(operation->library), AllocationsPerCall(operation->floor));
    return 0;
  }
  if (argc < 4) return Usage();
  int (*const call)() = side(argv[3]);
  const int first = call();
  if (first != 0 && call != operation->floor) {
    std::fprintf(stderr, "quorvin_floor: %s gave %d against the floor device\n", argv[2], first);
    return 1;
  }
  if (mode == "time") {
    std::printf("%.1f\n", NanosecondsPerCall(call));
    return 0;
  }
  if (mode == "calls" && argc >= 5) {
    MeasuredCalls(call, std::atol(argv[4]));
    return 0;
  }
  return Usage();
}
