// The screenshot over emulated USB with the bus's timing model on (1 ms frames, at most 19 bulk packets of
// 64 bytes a frame): its modelled time against the floor of 31.6 ms that the 38400 bytes need at full
// speed, with read-ahead (several IN transfers queued) and without it (each read waits for its own frame),
// and a command's round trip. The modelled figures do not depend on the machine; the wall-clock times are
// those of the emulation (umockdev), not of a real bus.
//
//   build/linux/bench/quorvin_usb_bench     (restarts itself under umockdev-wrapper when needed)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/virtual/virtual_instrument.h"
#include "tests/usb/emulated_usb.h"
#include "tests/usb/usb_chain.h"

namespace {

constexpr double kFloorMicroseconds = 38400.0 / 64 / 19 * 1000;  // 31.6 ms

emulated::Bus* bus = nullptr;
emulated::Chain* chain = nullptr;

// Runs `call` once per iteration and reports its modelled time.
template <typename Call>
void Modelled(benchmark::State& state, Call call) {
  setenv("QUORVIN_USB_READ_AHEAD", std::to_string(state.range(0)).c_str(), 1);
  uint64_t total = 0;
  for (auto _ : state) {
    const uint64_t before = bus->ModelledMicroseconds();
    if (!call()) state.SkipWithError("the call failed");
    total += bus->ModelledMicroseconds() - before;
  }
  const double each = static_cast<double>(total) / static_cast<double>(state.iterations());
  state.counters["modelled_ms"] = each / 1000;
  state.counters["floor_ratio"] = each / kFloorMicroseconds;
}

void Screenshot(benchmark::State& state) {
  const auto shoot = QUORVIN_GET(chain->library(), ZRScreenShoot);
  const std::string path = "/tmp/quorvin-usb-bench-" + std::to_string(getpid()) + ".bmp";
  Modelled(state, [&] { return shoot(0, path.c_str()) == 0; });
  unlink(path.c_str());
}
BENCHMARK(Screenshot)
    ->ArgName("read_ahead")
    ->Arg(0)
    ->Arg(8)
    ->Arg(19)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

void CommandRoundTrip(benchmark::State& state) {
  const auto set = QUORVIN_GET(chain->library(), DSOSetVOLTDIV);
  Modelled(state, [&] { return set(0, 1, 5) == 0; });
}
BENCHMARK(CommandRoundTrip)->ArgName("read_ahead")->Arg(0)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
    std::vector<char*> arguments{const_cast<char*>("umockdev-wrapper")};
    arguments.insert(arguments.end(), argv, argv + argc);
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    return 127;
  }
  benchmark::Initialize(&argc, argv);
  VirtualReset(1);
  VirtualSetClockStep(0);
  auto owned_bus = std::make_unique<emulated::Bus>();
  owned_bus->Plug("1-1", 0);
  owned_bus->EnableTiming(true);
  auto owned_chain = std::make_unique<emulated::Chain>();
  bus = owned_bus.get();
  chain = owned_chain.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  owned_chain.reset();
  owned_bus.reset();
  return 0;
}
