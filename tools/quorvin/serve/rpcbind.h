// Registration with the system's rpcbind (Linux, through libtirpc, which reaches rpcbind over its local
// socket: the only way rpcbind takes a registration from a program that is not root on a reserved port).
// Elsewhere, and in a build without libtirpc, no rpcbind ever takes one.
#pragma once

#include <cstdint>

namespace tool::serve {

// Registers `program` `version` on TCP at `port` (all of this machine's IPv4 addresses, as RPC servers do);
// false when no rpcbind took it (none runs, or it maps the program already).
bool RegisterWithRpcbind(uint32_t program, uint32_t version, uint16_t port);
// Takes back what RegisterWithRpcbind registered.
void UnregisterFromRpcbind(uint32_t program, uint32_t version);

}  // namespace tool::serve
