// Opening the listening sockets of `quorvin serve` (the panel's HTTP and SCPI for VISA clients), with the
// same rules and the same refusals for both.
#pragma once

#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "tools/quorvin/serve/access.h"

namespace tool::serve {

// Binds `acceptor` to `address` (a literal or a name of this machine) and listens; returns the port (the
// one the system picked for port 0). Fails naming `listen` (the option as given): a port in use is refused,
// never shared with another server.
int OpenListener(boost::asio::ip::tcp::acceptor& acceptor, const ListenAddress& address,
                 const std::string& listen);

// The sockets a --listen address stands for. "localhost" (in any case) is both loopbacks, 127.0.0.1 and
// [::1], on one port, whatever the resolver says: browsers try ::1 for localhost by themselves, and another
// account that held [::1]:PORT would receive them. Both or nothing: a port taken on either fails (for port 0
// another pair is picked); [::1] is left out only where the machine has no IPv6. `host` is the literal
// address that URLs name (127.0.0.1 for localhost).
struct Listeners {
  std::vector<boost::asio::ip::tcp::acceptor> acceptors;
  int port = 0;
  std::string host;
};
Listeners OpenListeners(boost::asio::io_context& io, const ListenAddress& address, const std::string& listen);

}  // namespace tool::serve
