// How long a scrape of /metrics takes with 16 instruments (every slot of the virtual instrument), over
// loopback: the median and the 99th percentile of one client's scrapes one after another, and the size of
// a scrape. A measurement, run by hand (no test times anything):
//   build/linux/tests/serve/metrics_bench [seconds, default 3]
//   build/linux/tests/serve/metrics_bench SECONDS PORT TOKEN    a server already running (under Wine, say)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_process.h"

namespace {

std::size_t CountLines(const std::string& text, const std::string& start) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, start.size(), start) == 0) ++count;
    const std::size_t end = text.find('\n', at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const BenchServer server = ServerForBench(argc, argv,
                                            {"--sim", "--sim-slots", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15",
                                             "serve", "--listen", "127.0.0.1:0", "--meter-interval", "0.5"});
  if (!server.serving()) return 1;
  const int port = server.port;
  const std::string& token = server.token;
  HttpClient client("127.0.0.1", port);
  client.set_default_headers({{"Authorization", "Bearer " + token}});
  // The first scrape sets the poller going; the figures are there once it has read every meter.
  std::string text;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const HttpResult result = client.Get("/metrics");
    if (!result || result->status != 200) {
      std::fprintf(stderr, "GET /metrics failed: %s\n",
                   result ? std::to_string(result->status).c_str() : result.error.c_str());
      return 1;
    }
    text = result->body;
    if (CountLines(text, "quorvin_meter_volts{") >= 16) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::size_t instruments = CountLines(text, "quorvin_instrument_up{");
  std::vector<double> times;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t bytes = 0;
  long failed = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = client.Get("/metrics");
    const auto stop = std::chrono::steady_clock::now();
    if (!result || result->status != 200) {
      ++failed;
      continue;
    }
    bytes = result->body.size();
    times.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  auto at = [&](double fraction) {
    return times[std::min(times.size() - 1,
                          static_cast<std::size_t>(fraction * static_cast<double>(times.size())))];
  };
  std::printf("GET /metrics with %zu instruments, %.0f s over loopback, one client:\n", instruments, seconds);
  std::printf("  %zu scrapes of %zu bytes (%zu samples): p50 %.0f us, p99 %.0f us%s\n", times.size(), bytes,
              CountLines(text, "quorvin_") + CountLines(text, "process_"), at(0.5), at(0.99),
              failed > 0 ? " (some failed)" : "");
  return server.process ? server.process->Stop() : 0;
}
