// SCPI over TCP for VISA clients (a raw socket, TCPIP::HOST::PORT::SOCKET, "\n" ends a message), beside the
// panel's HTTP server, reaching the instrument under the same lock (instrument.h).
//
// The connection rules:
// - Peers: a loopback peer, or one inside the networks of --scpi-allow; any other is closed at once.
// - At most kMostScpiConnections at once. When full, a new connection takes the place of the oldest one that
//   has not sent the token, so that clients without it cannot hold every place; when every one has, the new
//   one is closed at once.
// - One scpi::Session per connection (framing, line and block limits, the token rule).
// - Threads: each connection has a thread of its own, which reads a message, runs it and sends its answer,
//   with no hand-over to another thread: an answer that needs no instrument call (*IDN?, *STB?,
//   SYSTem:ERRor?, FREQuency?) costs one read and one write, as an echo does. A slow instrument call holds
//   its own connection only; the instrument's lock (instrument.h) orders the calls of all connections fairly.
// - Back-pressure: while a connection's answers wait to be sent its socket is not read, so that TCP's own
//   flow control holds back a client that sends without reading.
// - Idle connections stay open, as LAN instruments keep them; TCP keep-alive finds a peer that went away
//   (after about two minutes without an answer to its probes). With --scpi-idle SECONDS a connection silent
//   that long, or that takes no answer within it, is closed. A message not yet complete when the connection
//   ends (even in the middle of a block) is dropped unexecuted.
#pragma once

#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tools/quorvin/scpi/instrument.h"
#include "tools/quorvin/scpi/status.h"
#include "tools/quorvin/serve/access.h"
#include "tools/quorvin/serve/metrics.h"

namespace tool::serve {

inline constexpr std::size_t kMostScpiConnections = 64;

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

struct ScpiOptions {
  std::string token;             // what SYSTem:TOKen must send ("" none: every command runs from the start)
  std::vector<Network> allowed;  // peers besides loopback
  std::chrono::milliseconds idle{0};  // a connection silent this long is closed; 0 never
};

class ScpiConnection;

class ScpiServer {
 public:
  ScpiServer(scpi::Instrument& instrument, ScpiOptions options);
  // Closes every connection and waits for their threads (after the instrument calls in flight).
  ~ScpiServer();
  ScpiServer(const ScpiServer&) = delete;
  ScpiServer& operator=(const ScpiServer&) = delete;

  // Binds and starts accepting; returns the port. Fails as the HTTP server's --listen does.
  int Listen(const ListenAddress& address, const std::string& listen);
  // Counts connections, commands and errors in `figures` (/metrics), from before Listen.
  void Count(metrics::ProtocolFigures* figures) { figures_ = figures; }
  metrics::ProtocolFigures* figures() const { return figures_; }

  scpi::Instrument& instrument() { return instrument_; }
  const ScpiOptions& options() const { return options_; }
  // A connection's thread ends: the connection leaves the list and is gone before the server may go.
  void Ended(std::shared_ptr<ScpiConnection> connection);

 private:
  void Accept();
  void Admit(boost::asio::ip::tcp::socket socket);

  scpi::Instrument& instrument_;
  ScpiOptions options_;
  boost::asio::io_context accepting_{1};  // the acceptor's, run by accepter_
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::thread accepter_;
  std::mutex mutex_;              // for connections_ and running_
  std::condition_variable gone_;  // a connection's thread ended
  std::list<std::shared_ptr<ScpiConnection>> connections_;
  std::size_t running_ = 0;  // connection threads not yet ended (those that made room included)
  metrics::ProtocolFigures* figures_ = nullptr;
};

}  // namespace tool::serve
