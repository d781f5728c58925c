// Every conversion path that this processor runs, byte for byte against the table path: random screens,
// screens that hold every byte value in every place, and images at every alignment, with nothing written
// beyond the bitmap. Also where the screen capture puts its image: pixel data on a 16-byte boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "data/screen_capture.h"
#include "support/fake_fixture.h"

namespace quorvin {
namespace {

constexpr uint8_t kGuard = 0xEE;
constexpr std::size_t kGuardBytes = 64;

struct Path {
  ScreenConversion path;
  const char* name;
};
constexpr Path kSimdPaths[] = {{ScreenConversion::kSsse3, "SSSE3"},
                               {ScreenConversion::kAvx2, "AVX2"},
                               {ScreenConversion::kAvx512Vbmi, "AVX-512 VBMI"}};

// The bitmap by `path`, written at byte `offset` of a guarded buffer; fails the test on a write outside it.
std::vector<uint8_t> Convert(ScreenConversion path, const std::vector<uint8_t>& raw, std::size_t offset = 0) {
  std::vector<uint8_t> buffer(kGuardBytes + offset + kScreenBitmapSize + kGuardBytes, kGuard);
  uint8_t* const image = buffer.data() + kGuardBytes + offset;
  ScreenToBitmap(path, raw.data(), image);
  const auto guard = [](uint8_t b) { return b == kGuard; };
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + kGuardBytes + offset, guard)) << "written before";
  EXPECT_TRUE(std::all_of(buffer.end() - kGuardBytes, buffer.end(), guard)) << "written after";
  return {image, image + kScreenBitmapSize};
}

std::vector<std::vector<uint8_t>> Screens() {
  std::vector<std::vector<uint8_t>> screens;
  std::mt19937 random(14);
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> raw(kScreenRawSize);
    for (uint8_t& byte : raw) byte = static_cast<uint8_t>(random());
    screens.push_back(raw);
  }
  // Every byte value at every position modulo 256, and shifted by one: each nibble value in each lane place.
  for (int shift : {0, 1, 17}) {
    std::vector<uint8_t> raw(kScreenRawSize);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + shift);
    screens.push_back(raw);
  }
  for (uint8_t uniform : {0x00, 0xFF, 0x0F, 0xF0, 0x99, 0xE1}) screens.emplace_back(kScreenRawSize, uniform);
  return screens;
}

TEST(ScreenConversionTest, EverySimdPathMatchesTheTable) {
  const std::vector<std::vector<uint8_t>> screens = Screens();
  for (const Path& p : kSimdPaths) {
    SCOPED_TRACE(p.name);
    if (!ProcessorRuns(p.path)) {
      std::printf("this processor does not run the %s path; not compared\n", p.name);
      continue;
    }
    for (std::size_t i = 0; i < screens.size(); ++i) {
      SCOPED_TRACE(i);
      const std::vector<uint8_t> expected = Convert(ScreenConversion::kTable, screens[i]);
      const std::vector<uint8_t> got = Convert(p.path, screens[i], i % 32);
      ASSERT_TRUE(expected == got) << "first difference at byte "
                                   << std::mismatch(expected.begin(), expected.end(), got.begin()).first -
                                          expected.begin();
    }
  }
}

TEST(ScreenConversionTest, ChosenPathIsTheFastestThisProcessorRuns) {
  const ScreenConversion chosen = FastestScreenConversion();
  EXPECT_TRUE(ProcessorRuns(chosen));
  EXPECT_TRUE(ProcessorRuns(ScreenConversion::kTable));
  if (ProcessorRuns(ScreenConversion::kAvx512Vbmi)) {
    EXPECT_EQ(chosen, ScreenConversion::kAvx512Vbmi);
  } else if (ProcessorRuns(ScreenConversion::kAvx2)) {
    EXPECT_EQ(chosen, ScreenConversion::kAvx2);
  }
  const std::vector<uint8_t> raw = Screens().front();
  EXPECT_TRUE(Convert(chosen, raw) == Convert(ScreenConversion::kTable, raw));
  std::vector<uint8_t> image(kScreenBitmapSize);
  ScreenToBitmap(raw.data(), image.data());
  EXPECT_TRUE(image == Convert(ScreenConversion::kTable, raw));
}

// The capture hands the file writer its image: the pixel data there starts on a 16-byte boundary.
class ScreenBufferTest : public FakeDeviceTest {};

TEST_F(ScreenBufferTest, PixelDataOfTheCapturedImageIsAligned) {
  static uintptr_t written_at = 0;
  written_at = 0;
  const FileWriter writer = {
      [](void*, const char*) -> FileHandle { return 3; },
      [](void*, FileHandle, const void* data, uint32_t) {
        written_at = reinterpret_cast<uintptr_t>(data);
        return true;
      },
      [](void*, FileHandle) { return true; },
      nullptr,
  };
  const DeviceLibrary device = fake::Library();
  fake::QueueBlock(0, 5, std::vector<uint8_t>(kScreenRawSize, 0x12));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ScreenShoot(device, writer, 0, "screen.bmp"));
    ASSERT_NE(written_at, 0u);
    EXPECT_EQ((written_at + kBitmapHeaderSize) % 16, 0u);
    fake::QueueBlock(0, 5, std::vector<uint8_t>(kScreenRawSize, 0x12));
  }
}

}  // namespace
}  // namespace quorvin
