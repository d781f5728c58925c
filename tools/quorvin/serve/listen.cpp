#include "tools/quorvin/serve/listen.h"

#include <boost/asio.hpp>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "tools/quorvin/layer/session.h"

namespace tool::serve {

namespace net = boost::asio;
using tcp = net::ip::tcp;

int OpenListener(tcp::acceptor& acceptor, const ListenAddress& address, const std::string& listen) {
  boost::system::error_code error;
  tcp::endpoint endpoint;
  const net::ip::address literal = net::ip::make_address(address.host, error);
  if (!error) {
    endpoint = tcp::endpoint(literal, static_cast<unsigned short>(address.port));
  } else {
    tcp::resolver resolver(acceptor.get_executor());
    const auto found = resolver.resolve(address.host, std::to_string(address.port), error);
    if (error || found.empty())
      throw Failure("cannot listen on " + listen + ": " + address.host + " is not a name of this machine");
    endpoint = found.begin()->endpoint();
  }
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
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
  }
  if (error == net::error::address_in_use || error == net::error::access_denied)
    throw Failure("cannot listen on " + listen + ": address already in use (port " +
                  std::to_string(address.port) + " is taken, perhaps by another quorvin serve)");
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) throw Failure("cannot listen on " + listen + ": " + error.message());
  return acceptor.local_endpoint().port();
}

}  // namespace tool::serve
