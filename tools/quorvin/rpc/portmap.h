// The portmapper's answers (program 100000): version 2 (RFC 1833's PMAP) and versions 3 and 4 (rpcbind), the
// part a VISA client or lxi-tools asks, over a fixed table of this server's programs:
//   v2  0 NULL; 1 SET, 2 UNSET (always FALSE: nobody registers here); 3 GETPORT {prog, vers, prot, port} ->
//   the
//       port or 0; 4 DUMP -> the table as a list (each entry after a TRUE, FALSE at the end)
//   v3, v4  0 NULL; 1 SET, 2 UNSET (FALSE); 3 GETADDR {prog, vers, netid, addr, owner} -> a universal address
//       ("127.0.0.1.4.1" is port 1025 on 127.0.0.1) or ""; v4 also 9 GETVERSADDR, the same for the exact
//       version
// Anything else: PROC_UNAVAIL over TCP. Over UDP (where broadcasts come from every machine of the network)
// only calls it can answer get an answer, as RFC 1833 asks of a portmapper's broadcast answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tools/quorvin/rpc/message.h"

namespace rpc {

inline constexpr uint32_t kPortmapperProgram = 100000;
inline constexpr uint16_t kPortmapperPort = 111;
inline constexpr uint32_t kTcp = 6;   // IPPROTO_TCP
inline constexpr uint32_t kUdp = 17;  // IPPROTO_UDP

struct Mapping {
  uint32_t program;
  uint32_t version;
  uint32_t protocol;  // kTcp or kUdp
  uint16_t port;
};

// The universal address of `host` (an IPv4 or IPv6 literal) and `port`: "h1.h2.h3.h4.p1.p2".
std::string UniversalAddress(const std::string& host, uint16_t port);

// The reply record to `call` (a call of kPortmapperProgram), or none. `over_udp`: the transport it came on;
// `host`: the address that GETADDR's universal addresses name (where the mapped ports listen).
std::optional<std::string> AnswerPortmapper(const Call& call, bool over_udp, std::span<const Mapping> table,
                                            const std::string& host);

}  // namespace rpc
