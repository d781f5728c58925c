// How fast SCPI answers over loopback on the virtual instrument: *IDN? and MEAS:VOLT:DC? round trips, one
// query at a time on one connection, their 50th and 99th percentiles. A measurement, run by hand (no test
// times anything):
//   build/linux/tests/serve/scpi_bench [round trips per query, default 2000]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "http_client.h"
#include "server_process.h"

namespace {

// The round trips of `query` in microseconds, sorted; empty when the server stopped answering.
std::vector<double> RoundTrips(int fd, const std::string& query, int count) {
  std::vector<double> times;
  const std::string message = query + "\n";
  std::string answer;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
      return {};
    answer.clear();
    while (answer.find('\n') == std::string::npos) {
      pollfd ready{fd, POLLIN, 0};
      char chunk[512];
      if (poll(&ready, 1, 10000) <= 0) return {};
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return {};
      answer.append(chunk, static_cast<std::size_t>(got));
    }
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times;
}

double Percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  ServerProcess server({"--sim", "serve", "--listen", "127.0.0.1:0", "--scpi", "0"});
  std::smatch match;
  const std::string line = server.NextLine();
  if (!server.serving() || !std::regex_search(line, match, std::regex(R"(::(\d+)::SOCKET)"))) {
    std::fprintf(stderr, "quorvin serve --scpi did not start: %s\n", server.Errors().c_str());
    return 1;
  }
  const int fd = Connect(std::stoi(match[1]));
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string token = "SYST:TOK \"" + server.token() + "\"\n";
  send(fd, token.data(), token.size(), MSG_NOSIGNAL);
  std::printf("quorvin --sim serve --scpi, %d round trips per query, one at a time, over loopback\n", count);
  for (const char* query : {"*IDN?", "MEAS:VOLT:DC?"}) {
    const std::vector<double> times = RoundTrips(fd, query, count);
    if (times.empty()) {
      std::fprintf(stderr, "%s: the server stopped answering\n", query);
      return 1;
    }
    std::printf("  %-14s p50 %7.1f us   p99 %7.1f us\n", query, Percentile(times, 0.50),
                Percentile(times, 0.99));
  }
  close(fd);
  return 0;
}
