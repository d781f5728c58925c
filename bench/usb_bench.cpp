// The screenshot over emulated USB with the bus's timing model on (1 ms frames, at most 19 bulk packets of
// 64 bytes a frame): its modelled time against the floor of 31.6 ms that the 38400 bytes need at full
// speed, with read-ahead (several IN transfers queued) and without it (each read waits for its own frame),
// and a command's round trip. The modelled figures do not depend on the machine; the wall-clock times are
// those of the emulation (umockdev), not of a real bus.
//
// The transfer trace (QUORVIN_USB_TRACE): the screenshot with the trace off and on (the device library
// loaded afresh for each, as the trace is set when it starts), its records per screenshot, and the cost of
// one recorded transfer on the calling thread (a submission and a completion of 64 bytes handed to the
// writer thread) measured on the trace alone.
//
// What the device library pays for never taking an earlier command's reply (wall-clock time, as the drain's
// quiet check is a timeout, which the timing model does not count): the first call after the device
// library is loaded (its first open looks for halts and drains) beside the next call; and a failed call's
// recovery when nothing more comes: a stall (the halt cleared, then a drain), and a reply 20 ms late (the
// wait for it, then a drain).
//
//   build/linux/bench/quorvin_usb_bench     (restarts itself under umockdev-wrapper when needed)
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/usb/usb_trace.h"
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

// The device library loaded afresh, with the trace in `file` (empty: off).
void Reload(const std::string& file) {
  delete chain;
  chain = nullptr;
  if (file.empty()) {
    unsetenv("QUORVIN_USB_TRACE");
  } else {
    unlink(file.c_str());
    setenv("QUORVIN_USB_TRACE", file.c_str(), 1);
  }
  chain = new emulated::Chain();
}

void ScreenshotTrace(benchmark::State& state) {
  const bool traced = state.range(0) != 0;
  const std::string trace = "/tmp/quorvin-usb-bench-" + std::to_string(getpid()) + ".pcap";
  Reload(traced ? trace : "");
  setenv("QUORVIN_USB_READ_AHEAD", "32", 1);
  const auto shoot = QUORVIN_GET(chain->library(), ZRScreenShoot);
  const std::string path = "/tmp/quorvin-usb-bench-" + std::to_string(getpid()) + ".bmp";
  uint64_t modelled = 0;
  for (auto _ : state) {
    const uint64_t before = bus->ModelledMicroseconds();
    if (shoot(0, path.c_str()) != 0) state.SkipWithError("the call failed");
    modelled += bus->ModelledMicroseconds() - before;
  }
  state.counters["modelled_ms"] =
      static_cast<double>(modelled) / static_cast<double>(state.iterations()) / 1000;
  Reload("");  // the trace complete
  if (traced) {
    struct stat file {};
    stat(trace.c_str(), &file);
    // Every record is 16 + 64 bytes and its data; the screen's IN completions carry 64.
    state.counters["trace_kib"] =
        static_cast<double>(file.st_size) / 1024 / static_cast<double>(state.iterations());
    unlink(trace.c_str());
  }
  unlink(path.c_str());
}
BENCHMARK(ScreenshotTrace)->ArgName("trace")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Milliseconds of wall-clock time that `call` takes.
template <typename Call>
double WallMilliseconds(Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The first call after the device library is loaded, and the next one: the first open's checks.
void FirstOpen(benchmark::State& state) {
  setenv("QUORVIN_USB_READ_AHEAD", "32", 1);
  double first = 0, next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Reload("");
    const auto set = QUORVIN_GET(chain->library(), DSOSetVOLTDIV);
    uint8_t list[16];
    QUORVIN_GET(chain->library(), ZRGetUSBDeviceList)(list);  // libusb started and the bus listed
    state.ResumeTiming();
    first += WallMilliseconds([&] {
      if (set(0, 1, 5) != 0) state.SkipWithError("the call failed");
    });
    next += WallMilliseconds([&] {
      if (set(0, 1, 5) != 0) state.SkipWithError("the call failed");
    });
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["first_call_ms"] = first / n;
  state.counters["next_call_ms"] = next / n;
  state.counters["first_open_ms"] = (first - next) / n;
}
BENCHMARK(FirstOpen)->Unit(benchmark::kMillisecond)->Iterations(20);

// A call that fails and recovers, beside a clean one: `fault` 0 a stall on bulk OUT, 1 a reply 20 ms late
// (with a timeout of 5 ms).
void Recovery(benchmark::State& state) {
  setenv("QUORVIN_USB_TIMEOUT_MS", "5", 1);
  const auto set = QUORVIN_GET(chain->library(), DSOSetVOLTDIV);
  double failing = 0, clean = 0;
  for (auto _ : state) {
    emulated::Faults faults;
    if (state.range(0) == 0) {
      faults.stall_next_out = true;
    } else {
      faults.reply_late_ms = 20;
    }
    bus->SetFaults(0, faults);
    failing += WallMilliseconds([&] {
      if (set(0, 1, 5) == 0) state.SkipWithError("the fault did not fail the call");
    });
    bus->SetFaults(0, emulated::Faults());
    clean += WallMilliseconds([&] {
      if (set(0, 1, 5) != 0) state.SkipWithError("the call after the recovery failed");
    });
  }
  unsetenv("QUORVIN_USB_TIMEOUT_MS");
  const auto n = static_cast<double>(state.iterations());
  state.counters["failing_call_ms"] = failing / n;
  state.counters["next_call_ms"] = clean / n;
}
BENCHMARK(Recovery)->ArgName("late_reply")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// One recorded transfer as the device library makes it: a submission and a completion with 64 bytes.
void TraceOneTransfer(benchmark::State& state) {
  const std::string file = "/tmp/quorvin-usb-bench-" + std::to_string(getpid()) + "-alone.pcap";
  unlink(file.c_str());
  std::string error;
  auto trace = usbdev::Trace::Create(file, 4096, uint64_t{1} << 40, error);
  if (trace == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  uint8_t data[64] = {};
  for (auto _ : state) {
    usbdev::Urb urb;
    urb.id = trace->NextId();
    urb.endpoint = 0x82;
    urb.address = 2;
    urb.bus = 1;
    urb.requested = 64;
    trace->Submitted(urb, nullptr);
    trace->Completed(urb, 0, data, 64);
  }
  trace->Flush();
  state.counters["records"] = static_cast<double>(trace->records());
  trace.reset();
  unlink(file.c_str());
}
BENCHMARK(TraceOneTransfer)->Unit(benchmark::kNanosecond)->UseRealTime();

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
  setenv("QUORVIN_USB_LOG", "none", 0);  // the faults it makes are on purpose
  VirtualReset(1);
  VirtualSetClockStep(0);
  auto owned_bus = std::make_unique<emulated::Bus>();
  owned_bus->Plug("1-1", 0);
  owned_bus->EnableTiming(true);
  bus = owned_bus.get();
  chain = new emulated::Chain();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete chain;
  owned_bus.reset();
  return 0;
}
