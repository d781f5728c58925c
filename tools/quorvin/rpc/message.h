// ONC RPC version 2 messages (RFC 5531), the parts a server needs: a call's header read, and every reply.
//   call   xid, 0 (CALL), 2 (RPC version), program, version, procedure,
//          credential {flavor, opaque<400>}, verifier {flavor, opaque<400>}, then the procedure's arguments
//   reply  xid, 1 (REPLY), then
//          0 (MSG_ACCEPTED): verifier {0, <>}, accept_stat (0 SUCCESS and the results; 2 PROG_MISMATCH with
//                            the lowest and highest version; 1, 3, 4, 5 nothing more)
//          1 (MSG_DENIED):   0 (RPC_MISMATCH) with 2 and 2, or 1 (AUTH_ERROR) with an auth_stat
// The credential is not checked: any flavor is taken, since SCPI's own token is what admits a client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rpc {

enum AcceptStat : uint32_t {
  kSuccess = 0,
  kProgramUnavailable = 1,
  kProgramMismatch = 2,
  kProcedureUnavailable = 3,
  kGarbageArguments = 4,
  kSystemError = 5,
};

inline constexpr std::size_t kMostAuthBytes = 400;

struct Call {
  uint32_t xid = 0;
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
  std::string_view arguments;  // in the record the call was read from
};

// What a record that should hold a call holds.
struct ParsedCall {
  enum Kind {
    kCall,           // a call: `call` is filled
    kRpcMismatch,    // a call of another RPC version: answer MismatchedRpcReply(xid)
    kBadCredential,  // a credential or verifier of more than 400 bytes: answer BadCredentialReply(xid)
    kNotACall,  // too short for a call header, or a reply: no answer is possible (a stream is then closed)
  } kind = kNotACall;
  Call call;
};
ParsedCall ParseCall(std::string_view record);

// A reply that accepted the call: `stat` (kSuccess with `results`, or kProgramUnavailable,
// kProcedureUnavailable, kGarbageArguments, kSystemError without).
std::string AcceptedReply(uint32_t xid, AcceptStat stat, std::string_view results = {});
// PROG_MISMATCH: the program runs here in versions `low` to `high` only.
std::string ProgramMismatchReply(uint32_t xid, uint32_t low, uint32_t high);
std::string MismatchedRpcReply(uint32_t xid);
std::string BadCredentialReply(uint32_t xid);

}  // namespace rpc
