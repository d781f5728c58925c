// How fast the panel server serves the virtual instrument: screen frames and meter readings per second over
// loopback, from one client and from four at once, and the server's memory with 2000 idle connections. A
// measurement, run by hand (no test times anything):
//   build/linux/tests/serve/serve_bench [seconds per figure, default 3]
//   build/linux/tests/serve/serve_bench SECONDS PORT TOKEN [PID]   a server already running (under Wine, say)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_process.h"

namespace {

// Requests of `path` per second, from `clients` clients asking one after another for `seconds`.
double Rate(int port, const std::string& token, const char* path, int clients, double seconds) {
  std::atomic<long> done{0}, failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      HttpClient client("127.0.0.1", port);
      client.set_default_headers({{"Authorization", "Bearer " + token}});
      while (std::chrono::steady_clock::now() < end) {
        auto result = client.Get(path);
        (result && result->status == 200 ? done : failed)++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed > 0) std::printf("  (%ld requests of %s failed)\n", failed.load(), path);
  return static_cast<double>(done) / elapsed;
}

// The resident memory of process `pid` in kB (Linux), or -1.
long ResidentKilobytes(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const BenchServer server = ServerForBench(argc, argv, {"--sim", "serve", "--listen", "127.0.0.1:0"});
  if (!server.serving()) return 1;
  const int port = server.port;
  const std::string& token = server.token;
  const long pid = server.pid;
  std::printf("quorvin --sim serve, %.0f s per figure, over loopback\n", seconds);
  for (int clients : {1, 4}) {
    std::printf("%d client%s:\n", clients, clients == 1 ? "" : "s at once");
    std::printf("  screen.png  %7.1f frames/s\n", Rate(port, token, "/api/screen.png", clients, seconds));
    std::printf("  screen.bmp  %7.1f frames/s\n", Rate(port, token, "/api/screen.bmp", clients, seconds));
    std::printf("  meter       %7.1f requests/s\n", Rate(port, token, "/api/meter", clients, seconds));
  }
  if (pid > 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const long before = ResidentKilobytes(pid);
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i)
      if (const int fd = Connect(port); fd >= 0) idle.push_back(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("memory: %ld kB, with %zu idle connections %ld kB\n", before, idle.size(),
                ResidentKilobytes(pid));
    for (int fd : idle) close(fd);
  }
  return server.process ? server.process->Stop() : 0;
}
