// The screen bitmap beside a plain copy of as many bytes: how close the pixel expansion comes to memory
// speed.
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

void ScreenToBitmap(benchmark::State& state) {
  const std::vector<uint8_t> raw = RandomScreen();
  std::vector<uint8_t> image(quorvin::kScreenBitmapSize);
  for (auto _ : state) {
    quorvin::ScreenToBitmap(raw.data(), image.data());
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * quorvin::kScreenBitmapSize);
}
BENCHMARK(ScreenToBitmap);

void MemcpyOfTheBitmapSize(benchmark::State& state) {
  const std::vector<uint8_t> source(quorvin::kScreenBitmapSize, 0x5A);
  std::vector<uint8_t> target(quorvin::kScreenBitmapSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(source.data());
    std::memcpy(target.data(), source.data(), quorvin::kScreenBitmapSize);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * quorvin::kScreenBitmapSize);
}
BENCHMARK(MemcpyOfTheBitmapSize);

}  // namespace
