// The screen bitmap beside a plain copy of as many bytes: how close the pixel expansion comes to memory
// speed. The image is placed as the screen capture places it, with its pixel data on a 32-byte boundary.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "data/screen_capture.h"

namespace {

std::vector<uint8_t> RandomScreen() {
  std::mt19937 random(1);
  std::vector<uint8_t> raw(quorvin::kScreenRawSize);
  for (uint8_t& byte : raw) byte = static_cast<uint8_t>(random());
  return raw;
}

// A bitmap-sized area inside `storage` whose byte 54 is 32-byte aligned.
uint8_t* AlignedImage(std::vector<uint8_t>& storage) {
  storage.resize(quorvin::kScreenBitmapSize + 64);
  const auto pixels = reinterpret_cast<uintptr_t>(storage.data()) + quorvin::kBitmapHeaderSize;
  return storage.data() + (32 - pixels % 32) % 32;
}

template <typename Convert>
void Conversion(benchmark::State& state, Convert convert) {
  const std::vector<uint8_t> raw = RandomScreen();
  std::vector<uint8_t> storage;
  uint8_t* const image = AlignedImage(storage);
  for (auto _ : state) {
    convert(raw.data(), image);
    benchmark::DoNotOptimize(image);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * quorvin::kScreenBitmapSize);
}

// The path the library chooses on this processor.
void BM_ScreenToBitmap(benchmark::State& state) {
  Conversion(state, [](const uint8_t* raw, uint8_t* image) { quorvin::ScreenToBitmap(raw, image); });
}
BENCHMARK(BM_ScreenToBitmap);

void BM_ScreenToBitmapTable(benchmark::State& state) {
  Conversion(state, [](const uint8_t* raw, uint8_t* image) {
    quorvin::ScreenToBitmap(quorvin::ScreenConversion::kTable, raw, image);
  });
}
BENCHMARK(BM_ScreenToBitmapTable);

void BM_ScreenToBitmapSsse3(benchmark::State& state) {
  if (!quorvin::ProcessorRuns(quorvin::ScreenConversion::kSsse3)) return state.SkipWithError("no SSSE3");
  Conversion(state, [](const uint8_t* raw, uint8_t* image) {
    quorvin::ScreenToBitmap(quorvin::ScreenConversion::kSsse3, raw, image);
  });
}
BENCHMARK(BM_ScreenToBitmapSsse3);

void BM_ScreenToBitmapAvx2(benchmark::State& state) {
  if (!quorvin::ProcessorRuns(quorvin::ScreenConversion::kAvx2)) return state.SkipWithError("no AVX2");
  Conversion(state, [](const uint8_t* raw, uint8_t* image) {
    quorvin::ScreenToBitmap(quorvin::ScreenConversion::kAvx2, raw, image);
  });
}
BENCHMARK(BM_ScreenToBitmapAvx2);

void BM_Memcpy230454(benchmark::State& state) {
  const std::vector<uint8_t> source(quorvin::kScreenBitmapSize, 0x5A);
  std::vector<uint8_t> storage;
  uint8_t* const target = AlignedImage(storage);
  for (auto _ : state) {
    benchmark::DoNotOptimize(source.data());
    std::memcpy(target, source.data(), quorvin::kScreenBitmapSize);
    benchmark::DoNotOptimize(target);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * quorvin::kScreenBitmapSize);
}
BENCHMARK(BM_Memcpy230454);

}  // namespace
