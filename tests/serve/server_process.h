// `quorvin serve` run as a program for the tests: started on a free port, its URL read from the line it
// prints (the one-time code in it exchanged for the token, as the page exchanges it), stopped with SIGTERM as
// Ctrl-C would stop it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

// The token for the one-time `code` of a printed URL: POST /api/token on `host` (a literal, as the URL names
// it) and `port`, as the page does; "" when the server gives none.
inline std::string ExchangeCode(const std::string& host, int port, const std::string& code) {
  const bool v6 = host.find(':') != std::string::npos;
  const std::string literal = v6 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, literal.c_str(), &in6->sin6_addr) != 1) return "";
    size = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, literal.c_str(), &in4->sin_addr) != 1) return "";
    size = sizeof *in4;
  }
  const int socket_fd = socket(address.ss_family, SOCK_STREAM, 0);
  if (socket_fd < 0) return "";
  std::string answer;
  if (connect(socket_fd, reinterpret_cast<sockaddr*>(&address), size) == 0) {
    const std::string body = "{\"code\": \"" + code + "\"}";
    const std::string request =
        "POST /api/token HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (write(socket_fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t got; (got = read(socket_fd, buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(socket_fd);
  std::smatch match;
  return std::regex_search(answer, match, std::regex(R"re("token":"([^"]*)")re")) ? match[1].str() : "";
}

class ServerProcess {
 public:
  // Runs the tool with `arguments` (global options, then serve and its options) and waits for its URL.
  explicit ServerProcess(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv{const_cast<char*>(QUORVIN_TOOL_FILE)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, QUORVIN_TOOL_FILE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + std::string(QUORVIN_TOOL_FILE));
    // The first line, or the end of the program (it refused to start).
    std::string line;
    bool ended = false;  // it closed its output: it is ending by itself
    while (line.find('\n') == std::string::npos) {
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, 120000) <= 0) break;  // slow under valgrind, many at once
      char buffer[512];
      const ssize_t got = read(out_, buffer, sizeof buffer);
      ended = got <= 0;
      if (ended) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = line.find('\n');
    if (end != std::string::npos) rest_ = line.substr(end + 1);
    first_line_ = line.substr(0, end);
    // Read without waiting: a server that is still running would otherwise hold the reader up for good.
    fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
    std::smatch match;
    if (std::regex_search(line, match, std::regex(R"(http://(\[[^\]]+\]|[^:/]+):(\d+)/(#code=(\S+))?)"))) {
      host_ = match[1];
      port_ = std::stoi(match[2]);
      url_code_ = match[4];
      if (!url_code_.empty()) token_ = ExchangeCode(host_, port_, url_code_);
    } else if (!ended) {
      // No URL in time: a server still running is not left behind.
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  ~ServerProcess() {
    if (pid_ > 0 && !stopped_) Stop();
    close(out_);
    close(err_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool serving() const { return port_ > 0; }
  pid_t pid() const { return pid_; }
  // A signal such as SIGHUP or SIGKILL, without waiting.
  void Signal(int signal_number) const { kill(pid_, signal_number); }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& code() const { return url_code_; }  // of the printed URL, void once exchanged
  const std::string& first_line() const { return first_line_; }
  // The next line the server prints after the first, "" when none comes in time.
  std::string NextLine() {
    while (rest_.find('\n') == std::string::npos) {
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, 120000) <= 0) break;
      char buffer[512];
      const ssize_t got = read(out_, buffer, sizeof buffer);
      if (got <= 0) break;
      rest_.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = rest_.find('\n');
    if (end == std::string::npos) return "";
    std::string line = rest_.substr(0, end);
    rest_.erase(0, end + 1);
    return line;
  }

  // SIGTERM, then the exit code (the virtual instrument's state is saved on the way out).
  int Stop() {
    if (!stopped_) kill(pid_, SIGTERM);
    return Wait();
  }
  // Waits for the program to end by itself; its exit code.
  int Wait() {
    if (!stopped_) {
      stopped_ = true;
      int status = 0;
      waitpid(pid_, &status, 0);
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return code_;
  }
  std::string Errors() const {
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(err_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool stopped_ = false;  // reaped, with its exit code in code_
  int code_ = -1;
  std::string first_line_, host_, token_;
  std::string url_code_;  // the one-time code of the printed URL
  std::string rest_;      // printed after the first line, not yet taken by NextLine
  int port_ = 0;
};

// The server a benchmark measures: the one named on its command line (PORT TOKEN [PID] after the benchmark's
// own first argument), else a `quorvin` started here with `arguments`; no process when that fails to serve.
struct BenchServer {
  std::unique_ptr<ServerProcess> process;
  int port = 0;
  std::string token;
  long pid = 0;
  bool serving() const { return port > 0; }
};

inline BenchServer ServerForBench(int argc, char** argv, const std::vector<std::string>& arguments) {
  BenchServer server;
  if (argc > 3) {
    server.port = std::atoi(argv[2]);
    server.token = argv[3];
    server.pid = argc > 4 ? std::atol(argv[4]) : 0;
    return server;
  }
  server.process = std::make_unique<ServerProcess>(arguments);
  if (!server.process->serving()) {
    std::fprintf(stderr, "quorvin serve did not start: %s\n", server.process->Errors().c_str());
    return server;
  }
  server.port = server.process->port();
  server.token = server.process->token();
  server.pid = server.process->pid();
  return server;
}
