// The panel's HTTP transport: one asynchronous server on Boost.Beast over Boost.Asio, the same on Linux and
// Windows. One thread runs every socket; the handlers that call the instrument (api.cpp) run on a few worker
// threads, so that a slow instrument call never holds a socket and a slow socket never holds the instrument.
// Handlers that need no instrument call (the page's files, the version, the codes) are answered on the
// sockets' thread at once.
//
// The connection rules, which no handler sees:
// - Every request passes the gate (access.h) on its headers alone, before its body is read. A refusal closes
//   the connection: nothing after a refused request's headers is ever read as a request.
// - One framing rule for every route: one Host, at most one Content-Length, no Transfer-Encoding (a body
//   comes with its length, so that its limit holds before it is read), headers of at most 16 KiB, and a body
//   no longer than the route takes (none for a GET or a HEAD); anything else is refused and the connection
//   closed.
// - Deadlines: the headers within 10 s of the connection's last answer; a body at 16 KiB/s at least, else
//   408; an answer taken by the client within 10 s. After a refusal the server reads (and drops) what the
//   client still sends for at most kLinger, so that the answer reaches it rather than a reset, then closes.
// - Guests and owners: a connection is a guest until one of its requests shows the token, an owner from
//   then on. At most kMostGuests guests: a new connection takes the place of the oldest guest (one that was
//   refused first, then one that has sent nothing, then any), so that connections without the token, however
//   many, cannot keep the owner out. At most kMostOwners owners, a guest never closes one: a guest showing
//   the token takes the place of an idle owner, or is refused (503) when every owner is being answered.
// - The meter's event streams: at most kMostMeterStreams; a new one ends the oldest (its page connects
//   again). A stream (as any answer) whose client has taken nothing of it for 10 s is cut.
// - HEAD for every GET.
#pragma once

#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvin/serve/access.h"
#include "tools/quorvin/serve/api.h"
#include "tools/quorvin/serve/listen.h"

namespace tool::serve {

inline constexpr std::size_t kMostGuests = 256;
inline constexpr std::size_t kMostOwners = 256;
inline constexpr auto kLinger = std::chrono::milliseconds(250);

class HttpServer;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer& server, boost::asio::ip::tcp::socket socket);
  void Start() { ReadHeader(); }
  void Close();
  // Sends the end of its event stream and closes (a newer stream needs its place).
  void EndStream();

  // What the server weighs when it needs room: a connection that was refused or ended goes first, then one
  // that has sent nothing of a request, then one that is sending its headers; one being answered last.
  enum class Stage { kRefused, kQuiet, kHeaders, kBusy };
  Stage stage() const;
  bool owner = false;                                      // one of its requests showed the token
  std::list<std::shared_ptr<Connection>>::iterator place;  // in its pool

 private:
  void ReadHeader();
  void OnHeader(boost::beast::error_code error);
  void ReadBody(const Route& route);
  void OnBody(const Route& route, boost::beast::error_code error);
  void Run(const Route& route);
  void Send(Response response);
  void Refuse(int status, const std::string& error, const char* reason,
              std::vector<std::pair<std::string, std::string>> headers = {});
  void Write(boost::beast::http::response<boost::beast::http::string_body> answer, bool close);
  void Linger();
  void WriteDeadline();
  void StartStream(std::shared_ptr<EventStream> events);
  void NextEvent();

  HttpServer& server_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<void> writing_;       // what an asynchronous write sends, alive until it has been sent
  boost::asio::steady_timer timer_;     // the next event of a stream
  boost::asio::steady_timer deadline_;  // a body's, or a write's
  std::shared_ptr<EventStream> events_;
  std::string event_;
  std::vector<char> scratch_;
  std::string route_;  // the route's path for the figures, "other" for none
  std::size_t lingered_ = 0;
  bool head_ = false, keep_alive_ = false, busy_ = false, closed_ = false, refused_ = false;
  bool late_ = false;    // the body's deadline passed
  bool ending_ = false;  // the event stream ends at its next step
};

class HttpServer {
 public:
  HttpServer(Instrument& instrument, std::string token);

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& workers() { return *workers_; }
  const Gate& gate() const { return gate_; }
  Api& api() { return api_; }
  bool stopping() const { return stopping_; }
  // The worker threads; made after the signals are blocked, so that they inherit the mask.
  void StartWorkers();

  // Binds, or fails naming the address and the port; the panel's address http://HOST:PORT/ (HOST literal).
  std::string Listen(const ListenAddress& address, const std::string& listen);
  int port() const { return port_; }

  // Runs until Stop; then every connection is closed and the handlers still running are waited for.
  void Run();
  // From any thread.
  void PostStop();

  // The connection rules, on the sockets' thread.
  // `connection` showed the token: it becomes an owner, in the place of an idle owner when all are taken;
  // false when every owner is being answered.
  bool Promote(Connection& connection);
  void Forget(Connection& connection);
  // A stream starts: at most kMostMeterStreams, the oldest ends to make room.
  void StreamStarted(const std::shared_ptr<Connection>& connection);
  // A stream that closes (one that EndStream ended has left already).
  void StreamEnded(Connection& connection);

 private:
  using Pool = std::list<std::shared_ptr<Connection>>;
  void Stop();
  void Accept(boost::asio::ip::tcp::acceptor& acceptor);
  // Closes one connection of `pool` (owners: never one being answered); false when none may go.
  bool MakeRoom(Pool& pool, bool owners);
  void Count();

  boost::asio::io_context io_{1};
  Api api_;
  Gate gate_;
  std::list<boost::asio::ip::tcp::acceptor> acceptors_;  // a list: each Accept holds on to its own
  boost::asio::steady_timer retry_;
  Pool guests_, owners_;
  std::list<Connection*> streams_;  // oldest first; each leaves the list when it closes
  std::optional<boost::asio::thread_pool> workers_;
  int port_ = 0;
  bool stopping_ = false;
};

}  // namespace tool::serve
