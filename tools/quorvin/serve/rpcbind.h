// Registration with the system's rpcbind (Linux, through libtirpc, which reaches rpcbind over its local
// socket, the only way rpcbind takes a registration from a program that is not root on a reserved port).
// Elsewhere, and in a build without libtirpc, there is never a system rpcbind.
#pragma once

#include <cstdint>

namespace tool::serve {

struct RpcbindRegistration {
  enum Kind {
    kRegistered,  // the system's rpcbind maps the program to the port now
    kTaken,       // it maps the program (version and TCP) to another port already: `port`
    kAbsent,      // no rpcbind took it, and none answers on 127.0.0.1
  } kind = kAbsent;
  uint16_t port = 0;
};

// Registers `program` `version` on TCP at `port` (all of this machine's IPv4 addresses, as RPC servers do).
RpcbindRegistration RegisterWithRpcbind(uint32_t program, uint32_t version, uint16_t port);
// Takes back what RegisterWithRpcbind registered.
void UnregisterFromRpcbind(uint32_t program, uint32_t version);

}  // namespace tool::serve
