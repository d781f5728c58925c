// Opening a listening socket for the servers of `quorvin serve` (the panel's HTTP and SCPI for VISA
// clients), with the same rules and the same refusals for both.
#pragma once

#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "tools/quorvin/serve/access.h"

namespace tool::serve {

// Binds `acceptor` to `address` (a literal or a name of this machine) and listens; returns the port (the
// one the system picked for port 0). Fails naming `listen` (the option as given): a port in use is refused,
// never shared with another server.
int OpenListener(boost::asio::ip::tcp::acceptor& acceptor, const ListenAddress& address,
                 const std::string& listen);

}  // namespace tool::serve
