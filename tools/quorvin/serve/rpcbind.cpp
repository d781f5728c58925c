#include "tools/quorvin/serve/rpcbind.h"

#if defined(QUORVIN_HAVE_TIRPC)
#include <netinet/in.h>
#include <rpc/rpc.h>
#endif

namespace tool::serve {

#if defined(QUORVIN_HAVE_TIRPC)

bool RegisterWithRpcbind(uint32_t program, uint32_t version, uint16_t port) {
  return pmap_set(program, version, IPPROTO_TCP, port) != 0;
}

void UnregisterFromRpcbind(uint32_t program, uint32_t version) {
  pmap_unset(program, version);
}

#else

bool RegisterWithRpcbind(uint32_t, uint32_t, uint16_t) {
  return false;
}

void UnregisterFromRpcbind(uint32_t, uint32_t) {}

#endif

}  // namespace tool::serve
