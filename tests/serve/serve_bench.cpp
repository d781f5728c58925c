// How fast the panel server serves the virtual instrument: screen frames and meter readings per second over
// loopback, from one client and from four at once. A measurement, run by hand (no test times anything):
//   build/linux/tests/serve/serve_bench [seconds per figure, default 3]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace {

// Requests of `path` per second, from `clients` clients asking one after another for `seconds`.
double Rate(int port, const char* path, int clients, double seconds) {
  std::atomic<long> done{0}, failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  ServerProcess server({"--sim", "serve", "--listen", "127.0.0.1:0"});
  if (!server.serving()) {
    std::fprintf(stderr, "quorvin serve did not start: %s\n", server.Errors().c_str());
    return 1;
  }
  std::printf("quorvin --sim serve, %.0f s per figure, over loopback\n", seconds);
  for (int clients : {1, 4}) {
    std::printf("%d client%s:\n", clients, clients == 1 ? "" : "s at once");
    std::printf("  screen.png  %7.1f frames/s\n", Rate(server.port(), "/api/screen.png", clients, seconds));
    std::printf("  screen.bmp  %7.1f frames/s\n", Rate(server.port(), "/api/screen.bmp", clients, seconds));
    std::printf("  meter       %7.1f requests/s\n", Rate(server.port(), "/api/meter", clients, seconds));
  }
  return server.Stop();
}
