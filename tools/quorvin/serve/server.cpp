// `quorvin serve`: the options checked, the token chosen, the servers started (the panel's HTTP in
// http_server.h, SCPI for VISA clients in scpi_server.h) and stopped by a signal.
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#endif

#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/serve/access.h"
#include "tools/quorvin/serve/http_server.h"
#include "tools/quorvin/serve/instrument.h"
#include "tools/quorvin/serve/keys.h"
#include "tools/quorvin/serve/lan_services.h"
#include "tools/quorvin/serve/leftovers.h"
#include "tools/quorvin/serve/poller.h"
#include "tools/quorvin/serve/scpi_instrument.h"
#include "tools/quorvin/serve/scpi_server.h"
#include "tools/quorvin/serve/server.h"
#include "tools/quorvin/serve/token_file.h"

namespace tool::serve {
namespace {

namespace net = boost::asio;
using Server = HttpServer;

#if defined(_WIN32)
// Ctrl-C, Ctrl-Break, the console window closed, the user logging off, the system shutting down: each stops
// the server as SIGTERM does on Linux. For the last three Windows ends the process when the handler returns,
// so the handler waits (a little) for the server to have stopped.
std::atomic<Server*> g_server{nullptr};
std::atomic<bool> g_stopped{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  Server* server = g_server.load();
  if (server == nullptr) return FALSE;
  server->PostStop();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    for (int i = 0; i < 400 && !g_stopped; ++i) Sleep(10);
  }
  return TRUE;
}

class StopOnSignal {
 public:
  // Windows has no signal for another URL: a panel that is open gives one (keys.h).
  StopOnSignal(Server& server, std::function<void()>) {
    g_stopped = false;
    g_server = &server;
    SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
  }
  ~StopOnSignal() {
    g_stopped = true;
    SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
    g_server = nullptr;
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;
};
#else
// SIGINT, SIGTERM, SIGHUP (the terminal closed) and SIGQUIT stop the server, and SIGUSR1 asks it for one more
// one-time URL, from a thread of its own that waits for them (sigtimedwait): they are blocked everywhere
// else, so no handler runs and no flag is shared with one.
class StopOnSignal {
 public:
  StopOnSignal(Server& server, std::function<void()> another_url) {
    sigemptyset(&signals_);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&signals_, signal_number);
    pthread_sigmask(SIG_BLOCK, &signals_, &before_);  // the workers, started later, inherit the mask
    watcher_ = std::thread([this, &server, another_url = std::move(another_url)] {
      const timespec tick{0, 50'000'000};
      while (!done_) {
        const int caught = sigtimedwait(&signals_, nullptr, &tick);
        if (caught == SIGUSR1) {
          net::post(server.io(), another_url);
        } else if (caught > 0) {
          server.PostStop();
          break;
        }
      }
    });
  }
  ~StopOnSignal() {
    done_ = true;
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  sigset_t signals_, before_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

// Room for the connections the server keeps, and for those it accepts only to close.
void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max && limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}
#endif

}  // namespace

std::string ChooseToken(const ServeOptions& options, const std::string& host) {
  if (options.no_token) {
    if (!IsLoopback(host))
      throw Failure("--no-token is for a loopback address only (127.0.0.1, ::1, localhost): listening on " +
                        host + " lets other machines in",
                    2);
    return "";
  }
  std::string token;
  const char* from_environment = std::getenv("QUORVIN_TOKEN");
  if (!options.token_file.empty()) {
    token = ReadTokenFile(options.token_file);
  } else if (from_environment != nullptr && *from_environment != '\0') {
    token = from_environment;
  } else {
    return NewToken();
  }
  if (!IsGoodToken(token))
    throw Failure(std::string("the token ") +
                      (options.token_file.empty() ? "in QUORVIN_TOKEN" : "in " + options.token_file) +
                      " must be 16 to 128 characters from A-Z a-z 0-9 - _ . ~",
                  2);
  return token;
}

namespace {

// --scpi-allow's networks (checked by CheckScpi).
std::vector<Network> AllowedNetworks(const ServeOptions& options) {
  if (options.scpi_allow.empty()) return {};
  return ParseAllowList(options.scpi_allow).value_or(std::vector<Network>{});
}

struct ScpiSetup {
  ListenAddress address;
  std::vector<Network> allowed;
};

// The SCPI options, checked before anything listens: an address off loopback only with the networks it
// admits, and never without a token.
std::optional<ScpiSetup> CheckScpi(const ServeOptions& options) {
  if (options.scpi.empty()) {
    if (!options.scpi_allow.empty() && options.vxi11.empty())
      throw Failure("--scpi-allow is for --scpi [HOST:]PORT or --vxi11 [HOST:]PORT", 2);
    if (options.scpi_idle > 0) throw Failure("--scpi-idle is for --scpi [HOST:]PORT", 2);
    return std::nullopt;
  }
  ScpiSetup setup;
  const std::optional<ListenAddress> address = ParseScpiListen(options.scpi);
  if (!address) throw Failure("--scpi takes [HOST:]PORT, e.g. 5025, 127.0.0.1:5025 or [::1]:5025", 2);
  setup.address = *address;
  if (!options.scpi_allow.empty()) {
    const auto allowed = ParseAllowList(options.scpi_allow);
    if (!allowed) throw Failure("--scpi-allow takes CIDR[,CIDR...], e.g. 192.168.1.0/24,fd00::/8", 2);
    setup.allowed = *allowed;
  }
  if (!IsLoopback(address->host)) {
    if (setup.allowed.empty())
      throw Failure(
          "--scpi " + options.scpi +
              " lets other machines in: name the networks they may come from with --scpi-allow CIDR",
          2);
    if (options.no_token)
      throw Failure("--no-token is for loopback addresses only: --scpi " + options.scpi + " is not one", 2);
  }
  return setup;
}

}  // namespace

void RunServer(const Session& session, const ServeOptions& options) {
  const std::optional<ListenAddress> address = ParseListen(options.listen);
  if (!address) throw Failure("--listen takes HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080", 2);
  const std::string token = ChooseToken(options, address->host);
  const std::optional<ScpiSetup> scpi = CheckScpi(options);
  const std::optional<Vxi11Setup> vxi11 = CheckVxi11(options, AllowedNetworks(options));
  if (token.empty())
    std::fprintf(stderr,
                 "quorvin serve: warning: with --no-token every account on this machine can drive the "
                 "instrument\n");
#if !defined(_WIN32)
  RaiseFileLimit();
#endif
  // What a server killed before it could tidy up left behind: its capture folder, a half-written state.
  RemoveLeftovers(session);

  Instrument instrument(session);
  Server server(instrument, token);
  Api& api = server.api();
  const std::string url = server.Listen(*address, options.listen);

  // Signals are caught from here on, before anyone learns where the panel is, and before the workers start.
  // SIGUSR1: one more one-time URL, printed as the first was (another panel's way in).
  StopOnSignal stop(server, [&api] {
    Out("quorvin serve: another panel at " + PanelUrl(api.url, api.token.empty() ? "" : api.codes.Issue()));
    FlushOutput();
  });
  // Stopped (after its call in flight) before the instrument goes, once the workers that ask it have ended.
  MeterPoller poller(instrument, options.meter_interval);
  api.poller = &poller;
  poller.Start();
  server.StartWorkers();
  // SCPI for VISA clients, on threads of its own; gone before the server and the instrument.
  std::optional<ScpiInstrument> scpi_instrument;
  std::optional<ScpiServer> scpi_server;
  int scpi_port = 0;
  scpi_instrument.emplace(instrument, session.slot());  // also what the mDNS announcements name
  if (scpi) {
    scpi_server.emplace(
        *scpi_instrument,
        ScpiOptions{token, scpi->allowed, std::chrono::milliseconds(std::llround(options.scpi_idle * 1000))});
    scpi_server->Count(&api.figures.Protocol("socket"));
    scpi_port = scpi_server->Listen(scpi->address, options.scpi);
  }
  // The printed URL carries a one-time code, never the token (keys.h).
  Out(std::string("quorvin serve: the panel of ") +
      (session.sim() ? "the virtual instrument" : "the instrument") + " at slot " +
      std::to_string(session.slot()) + " is at " + PanelUrl(url, token.empty() ? "" : api.codes.Issue()) +
      "  (Ctrl-C stops it)");
  if (scpi)
    Out("quorvin serve: SCPI for VISA clients at TCPIP::" + scpi->address.host +
        "::" + std::to_string(scpi_port) + "::SOCKET");
  // VXI-11 and the mDNS announcements (lan_services.h), on the same thread and workers; gone first.
  LanServices lan(server.io(), server.workers(), *scpi_instrument, token, AllowedNetworks(options));
  if (vxi11) lan.StartVxi11(*vxi11, options.vxi11, &api.figures.Protocol("vxi11"));
  lan.Announce(*address, server.port(), scpi ? std::optional(scpi->address) : std::nullopt, scpi_port);
  FlushOutput();

  server.Run();
  Out("quorvin serve: stopped");
}

}  // namespace tool::serve
