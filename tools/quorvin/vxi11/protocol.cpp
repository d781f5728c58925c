#include "tools/quorvin/vxi11/protocol.h"

#include "tools/quorvin/rpc/xdr.h"

namespace vxi11 {

using rpc::XdrReader;
using rpc::XdrWriter;

std::optional<CreateLinkParms> ParseCreateLink(std::string_view arguments) {
  XdrReader in(arguments);
  CreateLinkParms parms;
  parms.client_id = in.Signed();
  parms.lock_device = in.Bool();
  parms.lock_timeout = in.Unsigned();
  parms.device = std::string(in.Opaque(kMostDeviceName));
  if (!in.Done()) return std::nullopt;
  return parms;
}

std::optional<WriteParms> ParseWrite(std::string_view arguments) {
  XdrReader in(arguments);
  WriteParms parms;
  parms.lid = in.Unsigned();
  parms.io_timeout = in.Unsigned();
  parms.lock_timeout = in.Unsigned();
  parms.flags = in.Unsigned();
  parms.data = in.Opaque(arguments.size());  // the record bounds it
  if (!in.Done()) return std::nullopt;
  return parms;
}

std::optional<ReadParms> ParseRead(std::string_view arguments) {
  XdrReader in(arguments);
  ReadParms parms;
  parms.lid = in.Unsigned();
  parms.request_size = in.Unsigned();
  parms.io_timeout = in.Unsigned();
  parms.lock_timeout = in.Unsigned();
  parms.flags = in.Unsigned();
  parms.term_char = static_cast<char>(in.Unsigned());  // XDR's char is a whole unit
  if (!in.Done()) return std::nullopt;
  return parms;
}

std::optional<GenericParms> ParseGeneric(std::string_view arguments) {
  XdrReader in(arguments);
  GenericParms parms;
  parms.lid = in.Unsigned();
  parms.flags = in.Unsigned();
  parms.lock_timeout = in.Unsigned();
  parms.io_timeout = in.Unsigned();
  if (!in.Done()) return std::nullopt;
  return parms;
}

std::optional<GenericParms> ParseLock(std::string_view arguments) {
  XdrReader in(arguments);
  GenericParms parms;
  parms.lid = in.Unsigned();
  parms.flags = in.Unsigned();
  parms.lock_timeout = in.Unsigned();
  if (!in.Done()) return std::nullopt;
  return parms;
}

std::optional<uint32_t> ParseLink(std::string_view arguments) {
  XdrReader in(arguments);
  const uint32_t lid = in.Unsigned();
  if (!in.Done()) return std::nullopt;
  return lid;
}

std::string CreateLinkResult(Error error, uint32_t lid, uint16_t abort_port, uint32_t most_receive) {
  XdrWriter out;
  out.Signed(error);
  out.Unsigned(lid);
  out.Unsigned(abort_port);
  out.Unsigned(most_receive);
  return out.Take();
}

std::string WriteResult(Error error, uint32_t size) {
  XdrWriter out;
  out.Signed(error);
  out.Unsigned(size);
  return out.Take();
}

std::string ReadResult(Error error, int32_t reason, std::string_view data) {
  XdrWriter out;
  out.Signed(error);
  out.Signed(reason);
  out.Opaque(data);
  return out.Take();
}

std::string ReadStbResult(Error error, uint8_t status_byte) {
  XdrWriter out;
  out.Signed(error);
  out.Unsigned(status_byte);
  return out.Take();
}

std::string ErrorResult(Error error) {
  XdrWriter out;
  out.Signed(error);
  return out.Take();
}

}  // namespace vxi11
