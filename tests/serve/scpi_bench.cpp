// How fast SCPI answers over loopback on the virtual instrument, a measurement run by hand (no test times
// anything):
//   build/linux/tests/serve/scpi_bench [round trips per query, default 2000]
//
// - Round trips, one query at a time on one connection: *IDN? and MEAS:VOLT:DC?, and beside them the floor:
//   the same client against a minimal TCP echo server in this process (a thread that sends back what it
//   reads), so that the figures are comparable on any machine. p50 and p99, and the ratio to the echo's p50.
// - Fairness: MEAS:VOLT:DC? while two other connections fetch screen blocks (HCOP:SDUM:DATA?) without a
//   pause. The instrument's calls share one lock, so a reading may wait for the capture under way, never for
//   a queue of them: its p99 should stay within the idle p99 plus one capture's lock time, which is the
//   server's own figure (the mean time of its ZRScreenShoot calls from /metrics, measured in the same run).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "echo_server.h"
#include "http_client.h"
#include "server_process.h"

namespace {

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t put = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

// Reads until `done` says the answer is whole; false when the peer went or stayed silent for 10 s.
template <typename Done>
bool ReadUntil(int fd, std::string& answer, Done&& done) {
  answer.clear();
  while (!done(answer)) {
    pollfd ready{fd, POLLIN, 0};
    char chunk[65536];
    if (poll(&ready, 1, 10000) <= 0) return false;
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

bool LineEnded(const std::string& answer) {
  return answer.find('\n') != std::string::npos;
}

// One round trip of `query` in microseconds; a negative time when the peer stopped answering.
double RoundTrip(int fd, const std::string& query) {
  std::string answer;
  const auto start = std::chrono::steady_clock::now();
  if (!SendAll(fd, query + "\n") || !ReadUntil(fd, answer, LineEnded)) return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// A series of round trips: `query` on `fd`, the times sorted after the run.
struct Series {
  const char* name;
  int fd;
  std::string query;
  std::vector<double> times;
};

// `count` rounds of one round trip of each series in turn, so that every series meets the same load of the
// machine; false when a peer stopped answering.
bool Interleaved(std::vector<Series>& all, int count) {
  for (int i = 0; i < count; ++i) {
    for (Series& series : all) {
      const double time = RoundTrip(series.fd, series.query);
      if (time < 0) return std::fprintf(stderr, "%s: no answer\n", series.name), false;
      series.times.push_back(time);
    }
  }
  for (Series& series : all) std::sort(series.times.begin(), series.times.end());
  return true;
}

double Percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

int Connected(int port) {
  const int fd = Connect(port);
  NoDelay(fd);
  return fd;
}

// A connection that has sent the token.
int Authorised(int port, const std::string& token) {
  const int fd = Connected(port);
  SendAll(fd, "SYST:TOK \"" + token + "\"\n");
  return fd;
}

// One capture's lock time, as the server measures its ZRScreenShoot calls (the lock is held for the call
// alone): their mean, and their 99th percentile as Prometheus's histogram_quantile reads it from the buckets
// of /metrics (linear within a bucket). Seconds; zeros when the server counted none.
struct LockTime {
  double mean = 0, p99 = 0;
};
LockTime CaptureLockTime(const ServerProcess& server) {
  HttpClient http(server.host(), server.port());
  http.set_default_headers({{"Authorization", "Bearer " + server.token()}});
  const HttpResult scrape = http.Get("/metrics");
  LockTime time;
  if (!scrape) return time;
  const std::string& text = scrape->body;
  const auto figure = [&](const std::string& name) {
    std::smatch match;
    const std::regex pattern(name + R"(\{export="ZRScreenShoot"\} ([0-9.e+-]+))");
    return std::regex_search(text, match, pattern) ? std::stod(match[1]) : 0.0;
  };
  const double count = figure("quorvin_call_duration_seconds_count");
  if (count <= 0) return time;
  time.mean = figure("quorvin_call_duration_seconds_sum") / count;
  const std::regex bucket(
      R"re(quorvin_call_duration_seconds_bucket\{export="ZRScreenShoot",le="([0-9.e+-]+)"\} ([0-9]+))re");
  double lower = 0, below = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), bucket); it != std::sregex_iterator(); ++it) {
    const double upper = std::stod((*it)[1]), cumulative = std::stod((*it)[2]);
    if (cumulative >= 0.99 * count) {
      time.p99 = lower + (upper - lower) * (0.99 * count - below) / std::max(1.0, cumulative - below);
      break;
    }
    lower = upper;
    below = cumulative;
  }
  return time;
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
  const int port = std::stoi(match[1]);
  std::printf("quorvin --sim serve --scpi, %d round trips per query, one at a time, over loopback\n", count);

  EchoServer echo;
  const int echo_fd = Connected(echo.port());
  const int fd = Authorised(port, server.token());
  std::vector<Series> idle{{"TCP echo (the floor)", echo_fd, "*IDN?", {}},
                           {"*IDN?", fd, "*IDN?", {}},
                           {"MEAS:VOLT:DC?", fd, "MEAS:VOLT:DC?", {}}};
  if (!Interleaved(idle, count)) return 1;
  close(echo_fd);
  const double floor = Percentile(idle[0].times, 0.5);
  for (const Series& series : idle) {
    std::printf("  %-28s p50 %7.1f us   p99 %7.1f us", series.name, Percentile(series.times, 0.5),
                Percentile(series.times, 0.99));
    if (series.fd != echo_fd) std::printf("   p50 %.2fx the echo's", Percentile(series.times, 0.5) / floor);
    std::printf("\n");
  }
  const std::vector<double>& idle_meter = idle[2].times;

  // Two connections fetch screens without a pause while the meter is read.
  std::atomic<bool> stop{false};
  std::atomic<long> screens{0};
  std::vector<std::thread> capturers;
  for (int i = 0; i < 2; ++i) {
    capturers.emplace_back([&, i] {
      const int capture_fd = Authorised(port, server.token());
      std::string answer;
      const auto whole = [](const std::string& a) {
        if (a.size() < 2) return false;
        const std::size_t digits = static_cast<std::size_t>(a[1] - '0');
        return a.size() >= 2 + digits && a.size() >= 2 + digits + std::stoul(a.substr(2, digits)) + 1;
      };
      while (!stop && SendAll(capture_fd, "HCOP:SDUM:DATA? BMP\n") && ReadUntil(capture_fd, answer, whole))
        ++screens;
      close(capture_fd);
      (void)i;
    });
  }
  while (screens < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<Series> busy{{"MEAS:VOLT:DC? beside screens", fd, "MEAS:VOLT:DC?", {}}};
  const bool answered = Interleaved(busy, count);
  stop = true;
  for (std::thread& capturer : capturers) capturer.join();
  close(fd);
  if (!answered) return 1;
  const std::vector<double>& loaded = busy[0].times;
  const LockTime lock = CaptureLockTime(server);
  const double bound = Percentile(idle_meter, 0.99) + lock.p99 * 1e6;
  std::printf("  %-28s p50 %7.1f us   p99 %7.1f us   (%ld screens meanwhile)\n",
              "MEAS:VOLT:DC? beside screens", Percentile(loaded, 0.5), Percentile(loaded, 0.99),
              screens.load());
  std::printf(
      "  one capture's lock time      mean %6.1f us   p99 %6.1f us (histogram_quantile of /metrics)\n",
      lock.mean * 1e6, lock.p99 * 1e6);
  std::printf("  idle p99 + one capture's p99 %7.1f us: the p99 beside screens is %s\n", bound,
              Percentile(loaded, 0.99) <= bound ? "within it" : "beyond it");
  return 0;
}
