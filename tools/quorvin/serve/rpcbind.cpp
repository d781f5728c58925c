#include "tools/quorvin/serve/rpcbind.h"

#if defined(QUORVIN_HAVE_TIRPC)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#endif

namespace tool::serve {

#if defined(QUORVIN_HAVE_TIRPC)

RpcbindRegistration RegisterWithRpcbind(uint32_t program, uint32_t version, uint16_t port) {
  RpcbindRegistration result;
  if (pmap_set(program, version, IPPROTO_TCP, port)) {
    result.kind = RpcbindRegistration::kRegistered;
    return result;
  }
  // Refused: by an rpcbind that maps the program already, or by nobody. Asked over TCP, which fails at once
  // where nothing listens (UDP would wait out its time).
  netconfig* tcp = getnetconfigent("tcp");
  if (tcp == nullptr) return result;
  sockaddr_storage address{};
  netbuf found{sizeof address, 0, &address};
  if (rpcb_getaddr(program, version, tcp, &found, "127.0.0.1") && address.ss_family == AF_INET) {
    result.kind = RpcbindRegistration::kTaken;
    result.port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  freenetconfigent(tcp);
  return result;
}

void UnregisterFromRpcbind(uint32_t program, uint32_t version) {
  pmap_unset(program, version);
}

#else

RpcbindRegistration RegisterWithRpcbind(uint32_t, uint32_t, uint16_t) {
  return {};
}

void UnregisterFromRpcbind(uint32_t, uint32_t) {}

#endif

}  // namespace tool::serve
