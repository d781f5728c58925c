#include "tools/quorvin/serve/listen.h"

#include <boost/asio.hpp>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "tools/quorvin/layer/session.h"

namespace tool::serve {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Opens, binds and listens; the error of the first step that failed.
error_code Bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (error) return error;
#if defined(_WIN32)
  // Without it another program could bind the same port beside this one (SO_REUSEADDR would allow it).
  BOOL exclusive = TRUE;
  setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#else
  // A restart binds at once beside the last run's closing connections; a second server still cannot
  // (that would take SO_REUSEPORT).
  acceptor.set_option(net::socket_base::reuse_address(true), error);
#endif
  if (endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), error);
  acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) acceptor.close();
  return error;
}

bool Taken(const error_code& error) {
  return error == net::error::address_in_use || error == net::error::access_denied;
}

[[noreturn]] void Refuse(const std::string& listen, const error_code& error, int port,
                         const std::string& where = "") {
  if (Taken(error))
    throw Failure("cannot listen on " + listen + ": address already in use (" +
                  (where.empty() ? "" : where + " ") + "port " + std::to_string(port) +
                  " is taken, perhaps by another quorvin serve)");
  throw Failure("cannot listen on " + listen + ": " + error.message());
}

tcp::endpoint Resolve(tcp::acceptor& acceptor, const ListenAddress& address, const std::string& listen) {
  error_code error;
  const net::ip::address literal = net::ip::make_address(address.host, error);
  if (!error) return {literal, static_cast<unsigned short>(address.port)};
  tcp::resolver resolver(acceptor.get_executor());
  const auto found = resolver.resolve(address.host, std::to_string(address.port), error);
  if (error || found.empty())
    throw Failure("cannot listen on " + listen + ": " + address.host + " is not a name of this machine");
  return found.begin()->endpoint();
}

bool IsLocalhost(const std::string& host) {
  std::string name = host;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "localhost";
}

}  // namespace

int OpenListener(tcp::acceptor& acceptor, const ListenAddress& address, const std::string& listen) {
  const tcp::endpoint endpoint = Resolve(acceptor, address, listen);
  if (const error_code error = Bind(acceptor, endpoint)) Refuse(listen, error, address.port);
  return acceptor.local_endpoint().port();
}

Listeners OpenListeners(net::io_context& io, const ListenAddress& address, const std::string& listen) {
  Listeners listeners;
  if (!IsLocalhost(address.host)) {
    listeners.acceptors.emplace_back(io);
    listeners.port = OpenListener(listeners.acceptors.back(), address, listen);
    const net::ip::address bound = listeners.acceptors.back().local_endpoint().address();
    listeners.host = bound.is_unspecified() ? address.host : bound.to_string();
    return listeners;
  }
  listeners.host = "127.0.0.1";
  const auto port = static_cast<unsigned short>(address.port);
  // Port 0: the port the system picks for 127.0.0.1 may be taken on ::1; a few more tries then.
  for (int attempt = 0; attempt < 16; ++attempt) {
    tcp::acceptor v4(io), v6(io);
    if (const error_code error = Bind(v4, {net::ip::address_v4::loopback(), port}))
      Refuse(listen, error, port);
    const unsigned short picked = v4.local_endpoint().port();
    const error_code error = Bind(v6, {net::ip::address_v6::loopback(), picked});
    listeners.port = picked;
    listeners.acceptors.push_back(std::move(v4));
    if (!error) {
      listeners.acceptors.push_back(std::move(v6));
      return listeners;
    }
    // No IPv6 on this machine: nobody can take [::1] either.
    if (error == boost::system::errc::address_not_available ||
        error == net::error::address_family_not_supported)
      return listeners;
    listeners.acceptors.clear();
    if (!Taken(error) || port != 0) Refuse(listen, error, picked, "[::1]");
  }
  throw Failure("cannot listen on " + listen + ": no port is free on both 127.0.0.1 and [::1]");
}

}  // namespace tool::serve
