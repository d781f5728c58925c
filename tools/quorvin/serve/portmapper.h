// How VISA clients find the VXI-11 core channel: they ask the portmapper on port 111 of the instrument's
// host (TCP, or a UDP broadcast to every host of the network, as `lxi discover` does) for program 0x0607AF.
// --vxi11-portmapper chooses:
//   auto     (the default) the system's rpcbind where one runs, else this server's own portmapper on port
//            111 where it may bind it, else none
//   rpcbind  the system's rpcbind only;  own  this server's own only;  none  neither (clients must be given
//            the port, which VISA's TCPIP::HOST::INSTR cannot be)
// The own portmapper (rpc/portmap.h) answers on TCP at the core channel's address and on UDP at port 111
// of every address (broadcasts come to the network's broadcast address, not to the host's own), to peers
// of loopback and --scpi-allow only; it maps the core and abort channels and itself, and takes no
// registration. The server says in one line which it does and why.
#pragma once

#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvin/rpc/portmap.h"
#include "tools/quorvin/serve/rpc_stream.h"
#include "tools/quorvin/serve/scpi_server.h"

namespace tool::serve {

enum class PortmapperChoice { kAuto, kRpcbind, kOwn, kNone };
// "auto", "rpcbind", "own" or "none".
std::optional<PortmapperChoice> ParsePortmapperChoice(const std::string& text);

class Portmapper {
 public:
  Portmapper(boost::asio::io_context& io, std::vector<Network> allowed);
  ~Portmapper();  // takes back a registration with rpcbind
  Portmapper(const Portmapper&) = delete;
  Portmapper& operator=(const Portmapper&) = delete;

  struct Outcome {
    bool findable = false;  // a portmapper on port 111 names the core channel
    std::string how;        // for the server's line: "registered with the system's rpcbind", ...
  };
  // Makes the core channel at `core` and the abort channel at `abort_port` findable as `choice` says.
  Outcome Start(PortmapperChoice choice, const boost::asio::ip::tcp::endpoint& core, uint16_t abort_port);

 private:
  // Binds port 111 on TCP and UDP; "" when it did, else why not.
  std::string Open(const boost::asio::ip::address& address);
  void AcceptTcp();
  void ReceiveUdp();

  std::vector<Network> allowed_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::udp::socket udp_;
  boost::asio::steady_timer retry_;
  std::vector<rpc::Mapping> table_;
  std::string host_;  // the core channel's address, for universal addresses ("" any)
  bool registered_ = false;
  std::array<char, 8192> datagram_{};
  boost::asio::ip::udp::endpoint sender_;
  StatelessStreams connections_;
};

}  // namespace tool::serve
