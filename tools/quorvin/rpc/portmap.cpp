#include "tools/quorvin/rpc/portmap.h"

#include "tools/quorvin/rpc/xdr.h"

namespace rpc {
namespace {

enum Procedure : uint32_t {
  kNull = 0,
  kSet = 1,
  kUnset = 2,
  kGetPort = 3,  // GETADDR in versions 3 and 4
  kDump = 4,
  kGetVersionAddress = 9,  // version 4 only
};

constexpr std::size_t kMostNetid = 64;  // "tcp", "udp6": anything longer is no netid of ours
constexpr std::size_t kMostAddress = 256;

const Mapping* Find(std::span<const Mapping> table, uint32_t program, uint32_t version, uint32_t protocol,
                    bool any_version) {
  for (const Mapping& mapping : table)
    if (mapping.program == program && mapping.protocol == protocol &&
        (mapping.version == version || any_version))
      return &mapping;
  return nullptr;
}

std::string Success(const Call& call, const XdrWriter& results) {
  return AcceptedReply(call.xid, kSuccess, results.bytes());
}

std::optional<std::string> Refuse(const Call& call, bool over_udp, AcceptStat stat) {
  if (over_udp) return std::nullopt;
  return AcceptedReply(call.xid, stat);
}

std::optional<std::string> Version2(const Call& call, bool over_udp, std::span<const Mapping> table) {
  XdrReader in(call.arguments);
  XdrWriter out;
  switch (call.procedure) {
    case kNull:
      return Success(call, out);
    case kSet:
    case kUnset:
    case kGetPort: {
      const uint32_t program = in.Unsigned();
      const uint32_t version = in.Unsigned();
      const uint32_t protocol = in.Unsigned();
      in.Unsigned();  // the port: only SET's, and SET is refused
      if (!in.Done()) return Refuse(call, over_udp, kGarbageArguments);
      if (call.procedure != kGetPort) {
        out.Bool(false);
        return Success(call, out);
      }
      const Mapping* mapping = Find(table, program, version, protocol, false);
      if (mapping == nullptr && over_udp) return std::nullopt;  // a broadcast for a program we do not have
      out.Unsigned(mapping ? mapping->port : 0);
      return Success(call, out);
    }
    case kDump:
      for (const Mapping& mapping : table) {
        out.Bool(true);
        out.Unsigned(mapping.program);
        out.Unsigned(mapping.version);
        out.Unsigned(mapping.protocol);
        out.Unsigned(mapping.port);
      }
      out.Bool(false);
      return Success(call, out);
    default:
      return Refuse(call, over_udp, kProcedureUnavailable);
  }
}

std::optional<std::string> Versions3And4(const Call& call, bool over_udp, std::span<const Mapping> table,
                                         const std::string& host) {
  XdrReader in(call.arguments);
  XdrWriter out;
  const bool exact = call.procedure == kGetVersionAddress && call.version == 4;
  if (call.procedure == kNull) return Success(call, out);
  if (call.procedure != kSet && call.procedure != kUnset && call.procedure != kGetPort && !exact)
    return Refuse(call, over_udp, kProcedureUnavailable);
  const uint32_t program = in.Unsigned();
  const uint32_t version = in.Unsigned();
  const std::string netid(in.Opaque(kMostNetid));
  in.Opaque(kMostAddress);  // r_addr and r_owner: only SET's
  in.Opaque(kMostAddress);
  if (!in.Done()) return Refuse(call, over_udp, kGarbageArguments);
  if (call.procedure == kSet || call.procedure == kUnset) {
    out.Bool(false);
    return Success(call, out);
  }
  // The netid names the transport; none means the transport the call came on.
  const std::string transport = netid.empty() ? (over_udp ? "udp" : "tcp") : netid;
  const std::string family = host.find(':') != std::string::npos ? "6" : "";
  uint32_t protocol = 0;
  if (transport == "tcp" + family) protocol = kTcp;
  if (transport == "udp" + family) protocol = kUdp;
  // GETADDR takes any version of the program when the one asked for is not there, as rpcbind answers it.
  const Mapping* mapping = protocol == 0 ? nullptr : Find(table, program, version, protocol, !exact);
  if (mapping == nullptr && over_udp) return std::nullopt;
  out.Opaque(mapping ? UniversalAddress(host, mapping->port) : "");
  return Success(call, out);
}

}  // namespace

std::string UniversalAddress(const std::string& host, uint16_t port) {
  return host + "." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF);
}

std::optional<std::string> AnswerPortmapper(const Call& call, bool over_udp, std::span<const Mapping> table,
                                            const std::string& host) {
  if (call.program != kPortmapperProgram) return Refuse(call, over_udp, kProgramUnavailable);
  if (call.version == 2) return Version2(call, over_udp, table);
  if (call.version == 3 || call.version == 4) return Versions3And4(call, over_udp, table, host);
  if (over_udp) return std::nullopt;
  return ProgramMismatchReply(call.xid, 2, 4);
}

}  // namespace rpc
