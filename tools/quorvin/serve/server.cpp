// The panel's HTTP transport: one asynchronous server on Boost.Beast over Boost.Asio, the same on Linux and
// Windows. One thread runs every socket; the handlers (api.cpp), which call the instrument, run on a few
// worker threads, so that a slow instrument call never holds a socket and a slow socket never holds the
// instrument.
//
// The connection rules, which no handler sees:
// - Every request passes the gate (access.h) on its headers alone, before its body is read. A refusal closes
//   the connection: nothing after a refused request's headers is ever read as a request.
// - Strict parsing: one Host, at most one Content-Length, no Transfer-Encoding (a body comes with its length,
//   so that its limit holds before it is read), headers of at most 16 KiB.
// - Deadlines: the headers within 10 s of the connection's last answer, a body at 16 KiB/s at least, an
// answer
//   taken by the client within 10 s. At most 256 connections: a new one closes the oldest idle one first.
// - HEAD for every GET.
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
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
#include "tools/quorvin/serve/api.h"
#include "tools/quorvin/serve/instrument.h"
#include "tools/quorvin/serve/lan_services.h"
#include "tools/quorvin/serve/listen.h"
#include "tools/quorvin/serve/poller.h"
#include "tools/quorvin/serve/scpi_instrument.h"
#include "tools/quorvin/serve/scpi_server.h"
#include "tools/quorvin/serve/server.h"

namespace tool::serve {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kHeaderTime = 10s;             // from the last answer (or the connection) to a whole header
constexpr std::size_t kBodyRate = 16 * 1024;  // bytes per second a body must arrive at, at least
constexpr auto kWriteTime = 10s;              // for the client to take one answer or one event
constexpr auto kDrainTime = 1s;               // after a refusal: what the client still sends is thrown away
constexpr std::size_t kDrainBytes = 1 << 20;  //   (read and dropped, so that the refusal is not reset)
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kMaxConnections = 256;
constexpr int kWorkers = 4;

// Every answer carries these.
constexpr std::pair<const char*, const char*> kCommonHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    // The page's own files only, nothing from elsewhere, in no frame.
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
     "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of the cookie `name` in a Cookie header, "" when it has none.
std::string CookieValue(const std::string& header, const std::string& name) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(at, end - at);
    const std::size_t first = item.find_first_not_of(' ');
    item = first == std::string::npos ? "" : item.substr(first);
    if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), timer_(stream_.get_executor()) {}
  void Start() { ReadHeader(); }
  void Close();
  // Waiting for a request: `quiet` when not a byte of it has come.
  bool waiting() const { return !busy_ && !closed_; }
  bool quiet() const { return waiting() && buffer_.size() == 0; }
  std::list<std::shared_ptr<Connection>>::iterator place;

 private:
  void ReadHeader();
  void OnHeader(beast::error_code error);
  void ReadBody(const Route& route);
  void OnBody(const Route& route, beast::error_code error);
  void Send(Response response);
  void Refuse(int status, const std::string& error,
              std::vector<std::pair<std::string, std::string>> headers = {});
  void Write(http::response<http::string_body> answer, bool close);
  void Drain();
  void StartStream(std::shared_ptr<EventStream> events);
  void NextEvent();

  Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kHeaderLimit + 64 * 1024};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<void> writing_;  // what an asynchronous write sends, alive until it has been sent
  net::steady_timer timer_;        // the next event of a stream
  std::shared_ptr<EventStream> events_;
  std::string event_;
  std::vector<char> scratch_;
  std::size_t drained_ = 0;
  bool head_ = false, keep_alive_ = false, busy_ = false, closed_ = false;
};

class Server {
 public:
  Server(Instrument& instrument, std::string token)
      : api_(instrument), gate_(std::move(token)), acceptor_(io_), retry_(io_) {}

  net::io_context& io() { return io_; }
  const Gate& gate() const { return gate_; }
  Api& api() { return api_; }
  const std::string& cookie() const { return cookie_; }
  bool stopping() const { return stopping_; }
  // The worker threads; made after the signals are blocked, so that they inherit the mask.
  void StartWorkers() { workers_.emplace(kWorkers); }
  net::thread_pool& workers() { return *workers_; }

  // Binds, or fails naming the address and the port; returns the port.
  int Listen(const ListenAddress& address, const std::string& listen) {
    port_ = OpenListener(acceptor_, address, listen);
    cookie_ = "quorvin-token-" + std::to_string(port_);  // cookies do not tell ports apart: the name does
    Accept();
    return port_;
  }

  // Runs until Stop; then every connection is closed and the handlers still running are waited for.
  void Run() {
    io_.run();
    workers_->join();
  }

  // From any thread.
  void PostStop() {
    net::post(io_, [this] { Stop(); });
  }

  void Forget(Connection& connection) { connections_.erase(connection.place); }

 private:
  void Stop() {
    stopping_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    while (!connections_.empty()) connections_.front()->Close();
    io_.stop();
  }

  void Accept() {
    acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (stopping_ || error == net::error::operation_aborted) return;
      if (error) {
        // Out of file descriptors, for one: try again shortly rather than at once.
        retry_.expires_after(100ms);
        retry_.async_wait([this](beast::error_code waited) {
          if (!waited) Accept();
        });
        return;
      }
      if (connections_.size() >= kMaxConnections && !Evict()) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // a reading or a PNG goes out at once
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        connection->place = connections_.insert(connections_.end(), connection);
        connection->Start();
      }
      Accept();
    });
  }

  // Closes the oldest connection that has sent nothing of a request, else the oldest one that is still
  // sending its headers; false when every connection is being answered.
  bool Evict() {
    for (const auto& connection : connections_)
      if (connection->quiet()) return connection->Close(), true;
    for (const auto& connection : connections_)
      if (connection->waiting()) return connection->Close(), true;
    return false;
  }

  net::io_context io_{1};
  Api api_;
  Gate gate_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::optional<net::thread_pool> workers_;
  std::string cookie_;
  int port_ = 0;
  bool stopping_ = false;
};

void Connection::Close() {
  if (closed_) return;
  const auto self = shared_from_this();
  closed_ = true;
  beast::error_code ignored;
  timer_.cancel();
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  server_.Forget(*this);
}

void Connection::ReadHeader() {
  busy_ = false;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  stream_.expires_after(kHeaderTime);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnHeader(error); });
}

// Boost 1.75 names a repeated Content-Length apart; 1.74 reports it as a bad one.
bool IsContentLengthFault(beast::error_code error) {
#if BOOST_VERSION >= 107500
  if (error == http::error::multiple_content_length) return true;
#endif
  return error == http::error::bad_content_length;
}

void Connection::OnHeader(beast::error_code error) {
  if (closed_) return;
  busy_ = true;
  if (error == http::error::end_of_stream || error == beast::error::timeout ||
      error == net::error::operation_aborted || error == net::error::eof ||
      error == net::error::connection_reset)
    return Close();
  if (error == http::error::header_limit) return Refuse(431, "the request's headers are too large");
  if (error == http::error::body_limit) return Refuse(413, "the body is too large");
  if (IsContentLengthFault(error)) return Refuse(400, "one Content-Length header, with one number, at most");
  if (error) return Refuse(400, "a malformed request: " + error.message());

  const auto& header = parser_->get();
  head_ = header.method() == http::verb::head;
  keep_alive_ = header.keep_alive();
  if (header.count(http::field::host) != 1) return Refuse(400, "a request names its host in one Host header");
  if (header.count(http::field::content_length) > 1)
    return Refuse(400, "one Content-Length header, with one number, at most");
  if (header.count(http::field::transfer_encoding) != 0)
    return Refuse(411, "send the body with a Content-Length, not in chunks");

  const std::string target(header.target());
  const std::size_t mark = target.find('?');
  const std::string path = target.substr(0, mark);
  const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
  Request probe;  // the headers only, for the gate
  probe.path = path;
  probe.query = query;
  const std::string method = head_ ? "GET" : std::string(header.method_string());

  RequestFacts facts{method,
                     std::string(header[http::field::host]),
                     std::string(header[http::field::origin]),
                     std::string(header["Sec-Fetch-Site"]),
                     std::string(header[http::field::content_type]),
                     ""};
  const std::string authorization(header[http::field::authorization]);
  bool from_query = false;
  if (authorization.rfind("Bearer ", 0) == 0) {
    facts.token = authorization.substr(7);
  } else if (const std::string cookie =
                 CookieValue(std::string(header[http::field::cookie]), server_.cookie());
             !cookie.empty()) {
    facts.token = cookie;
  } else if (path == "/" && !probe.Query("token").empty()) {
    facts.token = probe.Query("token");  // the printed URL, exchanged for a cookie below
    from_query = true;
  }

  const Route* route = FindRoute(path);
  if (const auto refusal = server_.gate().Check(facts, route != nullptr ? route->access : Access::kRead)) {
    // A request without the token is told how to authenticate (scrapers and scripts: a bearer token).
    std::vector<std::pair<std::string, std::string>> challenge;
    if (refusal->status == 401) challenge.emplace_back("WWW-Authenticate", "Bearer realm=\"quorvin serve\"");
    return Refuse(refusal->status, refusal->error, std::move(challenge));
  }
  if (route == nullptr) return Refuse(404, "no such page: " + path);
  if (method != route->method)
    return Refuse(405, path + " takes " + route->method + " only",
                  {{"Allow", std::string(route->method) == "GET" ? "GET, HEAD" : route->method}});
  if (from_query) {
    // The page's own files do not carry the query: the browser keeps the token as a cookie that no script
    // reads and no other site's page sends, and the address bar loses it.
    Response exchange;
    exchange.status = 303;
    exchange.content_type = "text/plain";
    exchange.body = "see /\n";
    exchange.headers = {
        {"Location", "/"},
        {"Set-Cookie", server_.cookie() + "=" + facts.token + "; Path=/; HttpOnly; SameSite=Strict"}};
    return Send(std::move(exchange));
  }
  const std::uint64_t length = parser_->content_length().value_or(0);
  if (length > route->largest_body)
    return Refuse(413, route->largest_body == 0
                           ? path + " takes no body"
                           : "the body is larger than " + std::to_string(route->largest_body) + " bytes");
  const std::string expect = Lower(std::string(header[http::field::expect]));
  if (!expect.empty() && expect != "100-continue") return Refuse(417, "only Expect: 100-continue is known");
  if (length > 0 && expect == "100-continue") {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(kWriteTime);
    net::async_write(stream_, net::buffer(kContinue),
                     [self = shared_from_this(), route](beast::error_code written, std::size_t) {
                       if (written) return self->Close();
                       self->ReadBody(*route);
                     });
    return;
  }
  ReadBody(*route);
}

void Connection::ReadBody(const Route& route) {
  const std::uint64_t length = parser_->content_length().value_or(0);
  if (parser_->is_done() || length == 0) return OnBody(route, {});
  parser_->body_limit(route.largest_body);
  stream_.expires_after(kHeaderTime + std::chrono::seconds(length / kBodyRate));
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this(), &route](beast::error_code error, std::size_t) {
                     self->OnBody(route, error);
                   });
}

void Connection::OnBody(const Route& route, beast::error_code error) {
  if (closed_) return;
  if (error == beast::error::timeout) return Refuse(408, "the body came too slowly");
  if (error == http::error::body_limit) return Refuse(413, "the body is too large");
  if (error) return Close();
  auto request = std::make_shared<Request>();
  const auto& message = parser_->get();
  request->method = head_ ? "GET" : std::string(message.method_string());
  const std::string target(message.target());
  const std::size_t mark = target.find('?');
  request->path = target.substr(0, mark);
  request->query = mark == std::string::npos ? "" : target.substr(mark + 1);
  for (const auto& field : message) request->headers.emplace_back(field.name_string(), field.value());
  request->body = std::move(parser_->release().body());
  // The handler on a worker, its answer back on the sockets' thread.
  // The worker touches nothing of the connection but what it was given.
  net::post(server_.workers(), [self = shared_from_this(), executor = stream_.get_executor(),
                                &api = server_.api(), &route, request] {
    auto response = std::make_shared<Response>();
    Answer(route, api, *request, *response);
    net::post(executor, [self, response] { self->Send(std::move(*response)); });
  });
}

void Connection::Send(Response response) {
  if (closed_) return;
  if (response.events && head_) response.events.reset();
  if (response.events && response.status == 200) return StartStream(std::move(response.events));
  http::response<http::string_body> answer{static_cast<http::status>(response.status), 11};
  for (const auto& [name, value] : kCommonHeaders) answer.set(name, value);
  for (const auto& [name, value] : response.headers) answer.set(name, value);
  answer.set(http::field::content_type, response.content_type);
  const std::size_t size = response.body.size();
  if (!head_) answer.body() = std::move(response.body);
  answer.content_length(size);
  // A refused request closes the connection as every refusal does.
  const bool close = !keep_alive_ || response.status >= 400 || server_.stopping();
  Write(std::move(answer), close);
}

void Connection::Refuse(int status, const std::string& error,
                        std::vector<std::pair<std::string, std::string>> headers) {
  Response response;
  SetError(response, status, error);
  response.headers = std::move(headers);
  keep_alive_ = false;
  Send(std::move(response));
}

void Connection::Write(http::response<http::string_body> answer, bool close) {
  answer.keep_alive(!close);
  auto message = std::make_shared<http::response<http::string_body>>(std::move(answer));
  writing_ = message;
  stream_.expires_after(kWriteTime);
  http::async_write(stream_, *message,
                    [self = shared_from_this(), close](beast::error_code error, std::size_t) {
                      self->writing_.reset();
                      if (self->closed_) return;
                      if (error) return self->Close();
                      if (close) return self->Drain();
                      self->ReadHeader();
                    });
}

// Sends the end and reads (and drops) what the client still sends for a while, so that the answer reaches
// it rather than a reset; nothing read here is ever taken for a request.
void Connection::Drain() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  scratch_.resize(16 * 1024);
  stream_.expires_after(kDrainTime);
  struct Reader {
    std::shared_ptr<Connection> self;
    void operator()(beast::error_code error, std::size_t got) {
      self->drained_ += got;
      if (error || self->drained_ > kDrainBytes || self->closed_) return self->Close();
      self->stream_.async_read_some(net::buffer(self->scratch_), std::move(*this));
    }
  };
  Reader{shared_from_this()}({}, 0);
}

void Connection::StartStream(std::shared_ptr<EventStream> events) {
  events_ = std::move(events);
  auto header = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
  for (const auto& [name, value] : kCommonHeaders) header->set(name, value);
  header->set(http::field::content_type, "text/event-stream");
  header->chunked(true);
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
  writing_ = std::make_shared<std::pair<decltype(header), decltype(serializer)>>(header, serializer);
  stream_.expires_after(kWriteTime);
  http::async_write_header(stream_, *serializer,
                           [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->writing_.reset();
                             if (self->closed_) return;
                             if (error) return self->Close();
                             self->NextEvent();
                           });
}

void Connection::NextEvent() {
  if (std::chrono::steady_clock::now() >= events_->end || server_.stopping()) {
    // The last chunk: the browser's EventSource connects again by itself.
    static const auto kLast = http::make_chunk_last();
    stream_.expires_after(kWriteTime);
    net::async_write(stream_, kLast, [self = shared_from_this()](beast::error_code, std::size_t) {
      self->events_.reset();
      self->Close();
    });
    return;
  }
  timer_.expires_after(events_->interval);
  timer_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (error || self->closed_) return;
    net::post(self->server_.workers(), [self, events = self->events_,
                                        executor = self->stream_.get_executor()] {
      auto event = std::make_shared<std::string>(events->next());
      net::post(executor, [self, event] {
        if (self->closed_) return;
        if (event->empty()) return self->NextEvent();  // nothing new this time
        self->event_ = std::move(*event);
        self->stream_.expires_after(kWriteTime);  // a client that does not read stalls only its own stream
        net::async_write(self->stream_, http::make_chunk(net::buffer(self->event_)),
                         [self](beast::error_code written, std::size_t) {
                           if (self->closed_) return;
                           if (written) return self->Close();
                           self->NextEvent();
                         });
      });
    });
  });
}

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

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
  explicit StopOnSignal(Server& server) {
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
// SIGINT, SIGTERM, SIGHUP (the terminal closed) and SIGQUIT stop the server from a thread of its own that
// waits for them (sigtimedwait): they are blocked everywhere else, so no handler runs and no flag is shared
// with one.
class StopOnSignal {
 public:
  explicit StopOnSignal(Server& server) {
    sigemptyset(&signals_);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals_, signal_number);
    pthread_sigmask(SIG_BLOCK, &signals_, &before_);  // the workers, started later, inherit the mask
    watcher_ = std::thread([this, &server] {
      const timespec tick{0, 50'000'000};
      while (!done_) {
        if (sigtimedwait(&signals_, nullptr, &tick) > 0) {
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

std::string ReadTokenFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure("cannot read the token file " + file, 2);
  std::string token;
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  return token;
}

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

  Instrument instrument(session);
  Server server(instrument, token);
  const int port = server.Listen(*address, options.listen);

  // Signals are caught from here on, before anyone learns where the panel is, and before the workers start.
  StopOnSignal stop(server);
  // Stopped (after its call in flight) before the instrument goes, once the workers that ask it have ended.
  MeterPoller poller(instrument, options.meter_interval);
  server.api().poller = &poller;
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
    scpi_port = scpi_server->Listen(scpi->address, options.scpi);
  }
  std::string url = "http://" + UrlHost(address->host) + ":" + std::to_string(port) + "/";
  if (!token.empty()) url += "?token=" + token;
  Out(std::string("quorvin serve: the panel of ") +
      (session.sim() ? "the virtual instrument" : "the instrument") + " at slot " +
      std::to_string(session.slot()) + " is at " + url + "  (Ctrl-C stops it)");
  if (scpi)
    Out("quorvin serve: SCPI for VISA clients at TCPIP::" + scpi->address.host +
        "::" + std::to_string(scpi_port) + "::SOCKET");
  // VXI-11 and the mDNS announcements (lan_services.h), on the same thread and workers; gone first.
  LanServices lan(server.io(), server.workers(), *scpi_instrument, token, AllowedNetworks(options));
  if (vxi11) lan.StartVxi11(*vxi11, options.vxi11);
  lan.Announce(*address, port, scpi ? std::optional(scpi->address) : std::nullopt, scpi_port);
  FlushOutput();

  server.Run();
  Out("quorvin serve: stopped");
}

}  // namespace tool::serve
