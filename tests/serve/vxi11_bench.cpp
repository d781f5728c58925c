// How fast SCPI answers over VXI-11 on the virtual instrument, beside the floor the same client measures in
// the same run: a plain TCP echo of one line, and VXI-11's own NULL call (record marking and an RPC reply,
// no session). Then *IDN? and MEAS:VOLT:DC? (a device_write and a device_read each), one at a time on one
// link, their 50th and 99th percentiles; and fairness: MEAS:VOLT:DC? while two other links loop screen
// blocks, beside the idle figure and one screen block's own time (the most a read should wait for the shared
// instrument lock). A measurement, run by hand (no test times anything):
//   build/linux/tests/serve/vxi11_bench [round trips per query, default 2000]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "echo_server.h"
#include "rpc_client.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

// `count` timings of `round_trip` in microseconds, sorted; empty when one failed.
std::vector<double> Time(int count, const std::function<bool()>& round_trip) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!round_trip()) return {};
    times.push_back(Micros(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times;
}

double Percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

bool Print(const char* what, const std::vector<double>& times) {
  if (times.empty()) {
    std::fprintf(stderr, "%s: the server stopped answering\n", what);
    return false;
  }
  std::printf("  %-37s p50 %7.1f us   p99 %7.1f us\n", what, Percentile(times, 0.50),
              Percentile(times, 0.99));
  return true;
}

std::vector<double> EchoFloor(int count) {
  EchoServer echo;
  const int fd = Connect(echo.port());
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<double> times = Time(count, [fd] {
    char line[64];
    if (send(fd, "MEAS:VOLT:DC?\n", 14, MSG_NOSIGNAL) != 14) return false;
    std::size_t got = 0;
    while (got < 14) {
      const ssize_t piece = recv(fd, line + got, sizeof line - got, 0);
      if (piece <= 0) return false;
      got += static_cast<std::size_t>(piece);
    }
    return true;
  });
  close(fd);
  return times;
}

// A link that has sent the token.
uint32_t OpenLink(Vxi11Client& client, const std::string& token) {
  const Vxi11Client::Link link = client.CreateLink();
  if (link.error != 0) return 0;
  client.Write(link.lid, "SYST:TOK \"" + token + "\"");
  return link.lid;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  ServerProcess server(
      {"--sim", "serve", "--listen", "127.0.0.1:0", "--vxi11", "0", "--vxi11-portmapper", "none"});
  std::smatch match;
  const std::string line = server.NextLine();
  if (!server.serving() || !std::regex_search(line, match, std::regex(R"(core channel on port (\d+))"))) {
    std::fprintf(stderr, "quorvin serve --vxi11 did not start: %s\n", server.Errors().c_str());
    return 1;
  }
  const int port = std::stoi(match[1]);
  Vxi11Client client(port);
  const uint32_t lid = OpenLink(client, server.token());
  const auto query = [&client, lid](const char* text) {
    return [&client, lid, text] { return client.Query(lid, text).find('<') == std::string::npos; };
  };
  std::printf("quorvin --sim serve --vxi11, %d round trips per figure, one at a time, over loopback\n",
              count);
  const bool printed = Print("TCP echo of one line (floor)", EchoFloor(count)) &&
                       Print("VXI-11 NULL call", Time(count,
                                                      [&client] {
                                                        client.rpc.Send(vxi11::kCoreProgram, 1, 0, {});
                                                        return client.rpc.Reply().has_value();
                                                      })) &&
                       Print("*IDN?", Time(count, query("*IDN?")));
  const std::vector<double> idle = Time(count, query("MEAS:VOLT:DC?"));
  if (!printed || !Print("MEAS:VOLT:DC?", idle)) return 1;
  const std::vector<double> screen = Time(std::max(10, count / 50), query("DISP:DATA?"));
  if (!Print("one screen block (DISP:DATA?)", screen)) return 1;

  // Fairness: two other links loop screen blocks meanwhile.
  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};
  std::vector<std::thread> loaders;
  for (int i = 0; i < 2; ++i) {
    loaders.emplace_back([&] {
      Vxi11Client loader(port);
      const uint32_t own = OpenLink(loader, server.token());
      while (!stop && loader.Query(own, "DISP:DATA?").size() > 230454) ++blocks;
    });
  }
  while (blocks < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::vector<double> loaded = Time(count, query("MEAS:VOLT:DC?"));
  stop = true;
  for (std::thread& loader : loaders) loader.join();
  if (!Print("MEAS:VOLT:DC?, two links on screens", loaded)) return 1;
  std::printf(
      "  fairness: loaded p99 %.1f us against idle p99 %.1f us plus one screen block's p50 %.1f us "
      "(%ld blocks meanwhile)\n",
      Percentile(loaded, 0.99), Percentile(idle, 0.99), Percentile(screen, 0.50), blocks.load());
  return 0;
}
