// SCPI over TCP for VISA clients (a raw socket, TCPIP::HOST::PORT::SOCKET, "\n" ends a message), beside the
// panel's HTTP server: on the same io_context, its sessions' commands run on the same workers and reach the
// instrument under the same lock.
//
// The connection rules:
// - Peers: a loopback peer, or one inside the networks of --scpi-allow; any other is closed at once.
// - At most kMostConnections at once. When full, a new connection takes the place of the oldest one that has
//   not sent the token, so that clients without it cannot hold every place; when every one has, the new one
//   is closed at once.
// - One scpi::Session per connection (line and block limits, the token rule). Its input runs on a worker,
//   one piece at a time, never on the sockets' thread, so that a slow instrument call holds no other
//   connection.
// - Back-pressure: while a connection's answers wait to be sent its socket is not read, so that TCP's own
//   flow control holds back a client that sends without reading.
// - A connection silent for kIdleTime, or that takes no answer within it, is closed; a message not yet
//   complete when the connection ends (even in the middle of a block) is dropped unexecuted.
#pragma once

#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/quorvin/scpi/instrument.h"
#include "tools/quorvin/scpi/status.h"
#include "tools/quorvin/serve/access.h"
#include "tools/quorvin/serve/metrics.h"

namespace tool::serve {

inline constexpr std::size_t kMostScpiConnections = 64;
inline constexpr std::chrono::seconds kScpiIdleTime{300};

using Network = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

// "PORT" (on loopback, 127.0.0.1), "HOST:PORT" or "[IPv6]:PORT"; nullopt when it is none of those.
std::optional<ListenAddress> ParseScpiListen(const std::string& text);
// "CIDR[,CIDR...]", each an address with an optional /PREFIX (10.0.0.0/8, 192.168.1.7, fd00::/8); nullopt
// when an entry is none of those.
std::optional<std::vector<Network>> ParseAllowList(const std::string& text);
// Whether a peer at `address` may connect: loopback, or inside one of `allowed`.
bool PeerAllowed(const boost::asio::ip::address& address, const std::vector<Network>& allowed);

// A session's commands and errors told to a protocol's figures (/metrics): the socket's and VXI-11's.
class ProtocolTally : public scpi::Tally {
 public:
  explicit ProtocolTally(metrics::ProtocolFigures& figures) : figures_(figures) {}
  void Command() override { figures_.Command(); }
  void Error(int code) override { figures_.Error(code); }

 private:
  metrics::ProtocolFigures& figures_;
};

class ScpiConnection;

class ScpiServer {
 public:
  // `token`: what SYSTem:TOKen must send ("" none: every command runs from the start).
  ScpiServer(boost::asio::io_context& io, boost::asio::thread_pool& workers, scpi::Instrument& instrument,
             std::string token, std::vector<Network> allowed);
  ~ScpiServer();
  ScpiServer(const ScpiServer&) = delete;
  ScpiServer& operator=(const ScpiServer&) = delete;

  // Binds and starts accepting; returns the port. Fails as the HTTP server's --listen does.
  int Listen(const ListenAddress& address, const std::string& listen);
  // Counts connections, commands and errors in `figures` (/metrics), from before Listen.
  void Count(metrics::ProtocolFigures* figures) { figures_ = figures; }
  metrics::ProtocolFigures* figures() const { return figures_; }

  // The sockets' thread only.
  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& workers() { return workers_; }
  scpi::Instrument& instrument() { return instrument_; }
  const std::string& token() const { return token_; }
  void Forget(ScpiConnection& connection);

 private:
  void Accept();
  void MakeRoom();

  boost::asio::io_context& io_;
  boost::asio::thread_pool& workers_;
  scpi::Instrument& instrument_;
  std::string token_;
  std::vector<Network> allowed_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::list<std::shared_ptr<ScpiConnection>> connections_;
  metrics::ProtocolFigures* figures_ = nullptr;
};

}  // namespace tool::serve
