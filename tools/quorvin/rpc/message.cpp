#include "tools/quorvin/rpc/message.h"

#include <cstdint>

#include "tools/quorvin/rpc/xdr.h"

namespace rpc {
namespace {

constexpr uint32_t kCallType = 0;
constexpr uint32_t kReplyType = 1;
constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kAccepted = 0;
constexpr uint32_t kDenied = 1;
constexpr uint32_t kRpcMismatch = 0;
constexpr uint32_t kAuthError = 1;
constexpr uint32_t kAuthBadCredential = 1;
constexpr uint32_t kAuthNone = 0;

XdrWriter ReplyHeader(uint32_t xid, uint32_t stat) {
  XdrWriter out;
  out.Unsigned(xid);
  out.Unsigned(kReplyType);
  out.Unsigned(stat);
  return out;
}

}  // namespace

ParsedCall ParseCall(std::string_view record) {
  ParsedCall parsed;
  XdrReader in(record);
  parsed.call.xid = in.Unsigned();
  const uint32_t type = in.Unsigned();
  const uint32_t version = in.Unsigned();
  if (!in.ok() || type != kCallType) return parsed;
  if (version != kRpcVersion) {
    parsed.kind = ParsedCall::kRpcMismatch;
    return parsed;
  }
  parsed.call.program = in.Unsigned();
  parsed.call.version = in.Unsigned();
  parsed.call.procedure = in.Unsigned();
  if (!in.ok()) return parsed;
  for (int auth = 0; auth < 2; ++auth) {  // the credential, then the verifier
    in.Unsigned();                        // its flavor
    XdrReader whole = in;
    whole.Opaque(SIZE_MAX);
    if (!whole.ok()) return parsed;  // the record ends inside it
    in.Opaque(kMostAuthBytes);
    if (!in.ok()) {
      parsed.kind = ParsedCall::kBadCredential;
      return parsed;
    }
  }
  parsed.call.arguments = in.Rest();
  parsed.kind = ParsedCall::kCall;
  return parsed;
}

std::string AcceptedReply(uint32_t xid, AcceptStat stat, std::string_view results) {
  XdrWriter out = ReplyHeader(xid, kAccepted);
  out.Unsigned(kAuthNone);  // the verifier
  out.Opaque({});
  out.Unsigned(stat);
  if (stat == kSuccess) out.Raw(results);
  return out.Take();
}

std::string ProgramMismatchReply(uint32_t xid, uint32_t low, uint32_t high) {
  XdrWriter out = ReplyHeader(xid, kAccepted);
  out.Unsigned(kAuthNone);
  out.Opaque({});
  out.Unsigned(kProgramMismatch);
  out.Unsigned(low);
  out.Unsigned(high);
  return out.Take();
}

std::string MismatchedRpcReply(uint32_t xid) {
  XdrWriter out = ReplyHeader(xid, kDenied);
  out.Unsigned(kRpcMismatch);
  out.Unsigned(kRpcVersion);
  out.Unsigned(kRpcVersion);
  return out.Take();
}

std::string BadCredentialReply(uint32_t xid) {
  XdrWriter out = ReplyHeader(xid, kDenied);
  out.Unsigned(kAuthError);
  out.Unsigned(kAuthBadCredential);
  return out.Take();
}

}  // namespace rpc
