#include "tools/quorvin/serve/server.h"

#include <httplib.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "tools/quorvin/output.h"
#include "tools/quorvin/serve/access.h"
#include "tools/quorvin/serve/api.h"
#include "tools/quorvin/serve/instrument.h"

namespace tool::serve {
namespace {

constexpr std::size_t kLargestBody = 1 << 20;
constexpr std::size_t kWorkers = 32;  // page loads, screen and meter requests, and up to 8 event streams

std::string Header(const httplib::Request& request, const char* name) {
  return request.get_header_value(name);
}

RequestFacts Facts(const httplib::Request& request) {
  RequestFacts facts{request.method,
                     Header(request, "Host"),
                     Header(request, "Origin"),
                     Header(request, "Sec-Fetch-Site"),
                     Header(request, "Content-Type"),
                     request.get_param_value("token")};
  const std::string authorization = Header(request, "Authorization");
  if (authorization.rfind("Bearer ", 0) == 0) facts.token = authorization.substr(7);
  return facts;
}

// Every request passes here before its body is read or any handler runs.
httplib::Server::HandlerResponse Admit(const Gate& gate, const httplib::Request& request,
                                       httplib::Response& response) {
  const Route* route = FindRoute(request.path);
  const Access access = route != nullptr ? route->access : Access::kRead;
  if (const auto refusal = gate.Check(Facts(request), access)) {
    SetError(response, refusal->status, refusal->error);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (route == nullptr) {
    SetError(response, 404, "no such page: " + request.path);
    return httplib::Server::HandlerResponse::Handled;
  }
  // A body comes with its length, so that the limit holds before it is read (httplib bounds only that).
  if (request.has_header("Transfer-Encoding")) {
    SetError(response, 411, "send the body with a Content-Length, not in chunks");
    response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (request.method != route->method) {
    SetError(response, 405, request.path + " takes " + route->method + " only");
    response.set_header("Allow", route->method);
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// SIGINT and SIGTERM stop the server from a thread of its own that waits for them (sigtimedwait): they are
// blocked everywhere else, so no handler runs and no flag is shared with one.
class StopOnSignal {
 public:
  StopOnSignal(httplib::Server& server, std::atomic<bool>& stopping) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, &before_);  // the workers, started later, inherit the mask
    watcher_ = std::thread([this, &server, &stopping] {
      const timespec tick{0, 50'000'000};
      while (!done_ && sigtimedwait(&signals_, nullptr, &tick) < 0) {
      }
      stopping = true;
      // Again until the server has ended: a stop asked for before it runs would be lost.
      while (!done_) {
        server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~StopOnSignal() {
    done_ = true;
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  sigset_t signals_, before_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

void RunServer(const Session& session, const ServeOptions& options) {
  const std::optional<ListenAddress> address = ParseListen(options.listen);
  if (!address) throw Failure("--listen takes HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080", 2);
  std::string token = options.token == "auto" ? NewToken() : options.token;
  if (!token.empty() && !IsGoodToken(token))
    throw Failure("--token takes 16 to 128 characters from A-Z a-z 0-9 - _ . ~ (or auto)", 2);
  if (token.empty() && !IsLoopback(address->host))
    throw Failure("listening on " + address->host +
                      " lets other machines in: give --token T (or --token auto for a generated one)",
                  2);

  Instrument instrument(session);
  std::atomic<bool> stopping{false};
  const Gate gate(token);
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_payload_max_length(kLargestBody);  // each route has its own, smaller limit within it
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(5);
  server.set_tcp_nodelay(true);  // small answers (a reading, a PNG) go out at once, not after a delayed ACK
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",  // the page's own files only, nothing from elsewhere, in no frame
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
       "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
  });
  server.set_pre_routing_handler([&gate](const httplib::Request& request, httplib::Response& response) {
    return Admit(gate, request, response);
  });
  // What httplib answers on its own (a body over the limit, a bad request line) is JSON too.
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty())
      SetError(response, response.status,
               response.status == 413 ? "the body is too large"
                                      : "refused (HTTP " + std::to_string(response.status) + ")");
  });
  AddRoutes(server, instrument, stopping);

  const int port = address->port == 0
                       ? server.bind_to_any_port(address->host)
                       : (server.bind_to_port(address->host, address->port) ? address->port : -1);
  if (port < 0)
    throw Failure("cannot listen on " + options.listen + " (in use, or not an address of this machine?)");

  // Signals are caught from here on, before anyone learns where the panel is.
  StopOnSignal stop(server, stopping);
  std::string url = "http://" + UrlHost(address->host) + ":" + std::to_string(port) + "/";
  if (!token.empty()) url += "?token=" + token;
  Out(std::string("quorvin serve: the panel of ") +
      (session.sim() ? "the virtual instrument" : "the instrument") + " at slot " +
      std::to_string(session.slot()) + " is at " + url + "  (Ctrl-C stops it)");
  FlushOutput();

  server.listen_after_bind();
  stopping = true;
  Out("quorvin serve: stopped");
}

}  // namespace tool::serve
