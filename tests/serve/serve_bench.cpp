// How fast the panel server serves the virtual instrument: screen frames and meter readings per second over
// loopback, from one client and from four at once (PNG beside BMP); GET /api/version beside a minimal server
// that replays the same bytes; normal requests while connections without the token flood the server; and the
// server's memory with 2000 idle connections. A measurement, run by hand (no test times anything):
//   build/linux/tests/serve/serve_bench [seconds per figure, default 3]
//   build/linux/tests/serve/serve_bench SECONDS PORT TOKEN [PID]   a server already running (under Wine, say)
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The goals the figures are printed beside.
constexpr double kPngGoal = 0.8;     // PNG frames/s at least this share of BMP's
constexpr double kFloodGoalMs = 50;  // a normal request's p99 under a flood
constexpr int kFloodRequests = 200;  // normal requests measured per flood

// Requests of `path` per second, from `clients` clients asking one after another for `seconds`.
double Rate(int port, const std::string& token, const char* path, int clients, double seconds) {
  std::atomic<long> done{0}, failed{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      HttpClient client("127.0.0.1", port);
      client.set_default_headers({{"Authorization", "Bearer " + token}});
      while (Clock::now() < end) {
        auto result = client.Get(path);
        (result && result->status == 200 ? done : failed)++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::printf("  (%ld requests of %s failed)\n", failed.load(), path);
  return static_cast<double>(done) / elapsed;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Milliseconds of `count` GETs of `path` one after another on one kept-alive connection.
std::vector<double> KeptAliveTimes(int port, const std::string& token, const char* path, int count) {
  HttpClient client("127.0.0.1", port);
  if (!token.empty()) client.set_default_headers({{"Authorization", "Bearer " + token}});
  std::vector<double> times;
  client.Get(path);  // the connection made
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto result = client.Get(path);
    if (result && result->status == 200)
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return times;
}

// The whole answer (head and body) that GET `path` gets, as the server sent it.
std::string RawAnswer(int port, const std::string& token, const char* path) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  const std::string request = std::string("GET ") + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(got));
    const std::size_t end = answer.find("\r\n\r\n");
    const std::size_t length = answer.find("Content-Length: ");
    if (end != std::string::npos && length != std::string::npos &&
        answer.size() >= end + 4 + std::stoul(answer.substr(length + 16)))
      break;
  }
  close(fd);
  return answer;
}

// A minimal HTTP server on a loopback port: every request (up to its blank line) is answered with the same
// recorded bytes, on the connection it came on, one thread, blocking.
class Replay {
 public:
  explicit Replay(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (int fd; (fd = accept(listener_, nullptr, nullptr)) >= 0;) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string pending;
        char buffer[4096];
        for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
          pending.append(buffer, static_cast<std::size_t>(got));
          for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
            pending.erase(0, end + 4);
            send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
          }
        }
        close(fd);
      }
    });
  }
  ~Replay() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Connections without the token, as a hostile account floods the server: each sends a request without it,
// holds on to its 401 sending a byte every 100 ms (the end of the answer is no reason to stop), and connects
// again as soon as a byte is refused.
class Flood {
 public:
  Flood(int port, int count) : port_(port), count_(count) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // Once every connection has been made at least once.
  void WaitReady() const {
    while (connects_ < count_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  long connects() const { return connects_; }

 private:
  void Open(int epoll) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    open_[fd] = false;
  }

  void Run() {
    static const std::string kRequest = "GET /api/meter HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int epoll = epoll_create1(0);
    for (int i = 0; i < count_; ++i) Open(epoll);
    auto trickle = Clock::now() + std::chrono::milliseconds(100);
    std::vector<epoll_event> events(1024);
    char buffer[4096];
    while (!stop_) {
      const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        bool gone = (events[static_cast<std::size_t>(i)].events & (EPOLLERR | EPOLLHUP)) != 0;
        if (!gone && !open_[fd] && (events[static_cast<std::size_t>(i)].events & EPOLLOUT)) {
          gone = send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0;
          if (!gone) {
            open_[fd] = true;
            ++connects_;
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.fd = fd;
            epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
          }
        }
        if (!gone && (events[static_cast<std::size_t>(i)].events & (EPOLLIN | EPOLLRDHUP))) {
          const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
          gone = got < 0 && errno != EAGAIN;
          if (got == 0) {  // the answer's end: nothing more to read, bytes still to send
            epoll_event event{};
            event.data.fd = fd;
            epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
          }
        }
        if (gone) {
          epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
          open_.erase(fd);
          Open(epoll);
        }
      }
      if (Clock::now() >= trickle) {
        trickle = Clock::now() + std::chrono::milliseconds(100);
        std::vector<int> refused;
        for (const auto& [fd, open] : open_)
          if (open && send(fd, "x", 1, MSG_NOSIGNAL) < 0) refused.push_back(fd);
        for (const int fd : refused) {
          epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
          open_.erase(fd);
          Open(epoll);
        }
      }
    }
    for (const auto& [fd, open] : open_) close(fd);
    close(epoll);
  }

  int port_, count_;
  std::map<int, bool> open_;  // each socket: whether its request went out
  std::atomic<long> connects_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Milliseconds of `count` GETs of /api/meter with the token, each on a new connection, and how many failed.
std::pair<std::vector<double>, int> NewConnectionTimes(int port, const std::string& token, int count) {
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    HttpClient client("127.0.0.1", port);
    client.set_default_headers({{"Authorization", "Bearer " + token}});
    auto result = client.Get("/api/meter");
    if (result && result->status == 200)
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    else
      ++failed;
  }
  return {times, failed};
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
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  std::printf("quorvin --sim serve, %.0f s per figure, over loopback\n", seconds);
  for (int clients : {1, 4}) {
    std::printf("%d client%s:\n", clients, clients == 1 ? "" : "s at once");
    const double png = Rate(port, token, "/api/screen.png", clients, seconds);
    const double bmp = Rate(port, token, "/api/screen.bmp", clients, seconds);
    std::printf("  screen.png  %7.1f frames/s\n", png);
    std::printf("  screen.bmp  %7.1f frames/s  (PNG %.2fx of BMP; goal at least %.1fx)\n", bmp, png / bmp,
                kPngGoal);
    std::printf("  meter       %7.1f requests/s\n", Rate(port, token, "/api/meter", clients, seconds));
  }

  const int count = std::max(200, static_cast<int>(seconds * 2000));
  const double version = Percentile(KeptAliveTimes(port, token, "/api/version", count), 0.5);
  Replay replay(RawAnswer(port, token, "/api/version"));
  const double replayed = Percentile(KeptAliveTimes(replay.port(), "", "/api/version", count), 0.5);
  std::printf(
      "GET /api/version, one client kept alive: p50 %.3f ms; a minimal server replaying its bytes: "
      "p50 %.3f ms (%.2fx)\n",
      version, replayed, version / replayed);

  std::printf(
      "normal requests (GET /api/meter, a new connection each) while connections without the token\n"
      "hold on to their 401 (a byte every 100 ms, again as soon as closed):\n");
  for (int flooding : {256, 512, 2000}) {
    Flood flood(port, flooding);
    flood.WaitReady();
    const auto [times, failed] = NewConnectionTimes(port, token, kFloodRequests);
    std::printf(
        "  %4d connections: p50 %6.2f ms, p99 %6.2f ms (goal %.0f ms), %d of %d failed "
        "(%ld flood connections made)\n",
        flooding, Percentile(times, 0.5), Percentile(times, 0.99), kFloodGoalMs, failed, kFloodRequests,
        flood.connects());
  }

  if (pid > 0) {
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
