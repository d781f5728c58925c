// A plain ONC RPC client over TCP for the VXI-11 tests and benchmark: calls framed as one record each,
// replies read with a bounded wait, and raw bytes for hostile streams. VXI-11's calls on top.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "http_client.h"  // Connect()
#include "tools/quorvin/rpc/record.h"
#include "tools/quorvin/rpc/xdr.h"
#include "tools/quorvin/vxi11/protocol.h"

class RpcClient {
 public:
  explicit RpcClient(int port) : fd_(Connect(port)) {}
  ~RpcClient() {
    if (fd_ >= 0) close(fd_);
  }
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;
  bool open() const { return fd_ >= 0; }

  void SendRaw(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t put = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return;
      sent += static_cast<std::size_t>(put);
    }
  }
  // A call record (AUTH_NONE), not yet framed.
  std::string CallRecord(uint32_t program, uint32_t version, uint32_t procedure,
                         const std::string& arguments) {
    rpc::XdrWriter out;
    for (uint32_t word : {++xid_, 0u, 2u, program, version, procedure, 0u, 0u, 0u, 0u}) out.Unsigned(word);
    out.Raw(arguments);
    return out.Take();
  }
  void Send(uint32_t program, uint32_t version, uint32_t procedure, const std::string& arguments) {
    SendRaw(rpc::Frame(CallRecord(program, version, procedure, arguments)));
  }
  // The next reply record; none when the connection ended or nothing came within `patience_ms`.
  std::optional<std::string> Reply(int patience_ms = 60000) {
    rpc::RecordReader reader(1 << 24);
    for (;;) {
      buffer_.erase(0, reader.Take(buffer_));
      if (reader.Complete()) return reader.TakeRecord();
      if (reader.Failed()) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, patience_ms) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Whether the server closed the connection within the patience.
  bool ClosedByServer(int patience_ms = 60000) {
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, patience_ms) <= 0) return false;
      char chunk[4096];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return true;
    }
  }

 private:
  int fd_;
  uint32_t xid_ = 0;
  std::string buffer_;
};

// A reply's fields: accepted and its accept_stat and results, or denied.
struct RpcReply {
  bool accepted = false;
  uint32_t stat = 0;  // accept_stat, or reject_stat when denied
  std::string results;
};
inline std::optional<RpcReply> ParseReply(const std::optional<std::string>& record) {
  if (!record) return std::nullopt;
  rpc::XdrReader in(*record);
  in.Unsigned();  // xid
  if (in.Unsigned() != 1) return std::nullopt;
  RpcReply reply;
  reply.accepted = in.Unsigned() == 0;
  if (reply.accepted) {
    in.Unsigned();
    in.Opaque(400);
  }
  reply.stat = in.Unsigned();
  reply.results = std::string(in.Rest());
  if (!in.ok()) return std::nullopt;
  return reply;
}

// VXI-11's core channel over an RpcClient.
class Vxi11Client {
 public:
  explicit Vxi11Client(int port) : rpc(port) {}
  RpcClient rpc;

  struct Link {
    int32_t error = -1;
    uint32_t lid = 0;
    uint32_t abort_port = 0;
    uint32_t most_receive = 0;
  };
  Link CreateLink(bool lock = false, uint32_t lock_timeout = 0, const std::string& device = "inst0") {
    rpc::XdrWriter out;
    out.Signed(1234);
    out.Bool(lock);
    out.Unsigned(lock_timeout);
    out.Opaque(device);
    Link link;
    const std::string results = Results(vxi11::kCreateLink, out.bytes());
    rpc::XdrReader in(results);
    link.error = in.Signed();
    link.lid = in.Unsigned();
    link.abort_port = in.Unsigned();
    link.most_receive = in.Unsigned();
    return link;
  }
  struct Written {
    int32_t error = -1;
    uint32_t size = 0;
  };
  void SendWrite(uint32_t lid, const std::string& data, uint32_t flags = vxi11::kEnd,
                 uint32_t lock_timeout = 0) {
    rpc::XdrWriter out;
    for (uint32_t word : {lid, 10000u, lock_timeout, flags}) out.Unsigned(word);
    out.Opaque(data);
    rpc.Send(vxi11::kCoreProgram, 1, vxi11::kDeviceWrite, out.bytes());
  }
  Written TakeWritten() {
    const std::string results = TakeResults();
    rpc::XdrReader in(results);
    Written written;
    written.error = in.Signed();
    written.size = in.Unsigned();
    return written;
  }
  Written Write(uint32_t lid, const std::string& data, uint32_t flags = vxi11::kEnd,
                uint32_t lock_timeout = 0) {
    SendWrite(lid, data, flags, lock_timeout);
    return TakeWritten();
  }
  struct Read {
    int32_t error = -1;
    int32_t reason = 0;
    std::string data;
  };
  Read ReadOnce(uint32_t lid, uint32_t size = 1 << 20, uint32_t flags = 0, char term_char = 0) {
    rpc::XdrWriter out;
    for (uint32_t word :
         {lid, size, 10000u, 0u, flags, static_cast<uint32_t>(static_cast<uint8_t>(term_char))})
      out.Unsigned(word);
    const std::string results = Results(vxi11::kDeviceRead, out.bytes());
    rpc::XdrReader in(results);
    Read read;
    read.error = in.Signed();
    read.reason = in.Signed();
    read.data = std::string(in.Opaque(1 << 24));
    return read;
  }
  // A query's whole answer ("" and the error on a failure).
  std::string Query(uint32_t lid, const std::string& query) {
    if (Write(lid, query).error != 0) return "<write failed>";
    std::string answer;
    for (;;) {
      const Read read = ReadOnce(lid);
      if (read.error != 0) return answer + "<read error " + std::to_string(read.error) + ">";
      answer += read.data;
      if (read.reason & vxi11::kReasonEnd) return answer;
    }
  }
  // device_readstb and the others of Device_GenericParms, device_lock, and those of a link id alone.
  void SendGeneric(uint32_t procedure, uint32_t lid, uint32_t flags = 0, uint32_t lock_timeout = 0) {
    rpc::XdrWriter out;
    out.Unsigned(lid);
    out.Unsigned(flags);
    out.Unsigned(lock_timeout);
    if (procedure != vxi11::kDeviceLock) out.Unsigned(10000);
    rpc.Send(vxi11::kCoreProgram, 1, procedure, out.bytes());
  }
  int32_t Generic(uint32_t procedure, uint32_t lid, uint32_t flags = 0, uint32_t lock_timeout = 0) {
    SendGeneric(procedure, lid, flags, lock_timeout);
    return TakeError();
  }
  int32_t OfLink(uint32_t procedure, uint32_t lid) {
    rpc::XdrWriter out;
    out.Unsigned(lid);
    return ErrorOf(Results(procedure, out.bytes()));
  }
  std::pair<int32_t, uint32_t> ReadStb(uint32_t lid) {
    SendGeneric(vxi11::kDeviceReadStb, lid);
    const std::string results = TakeResults();
    rpc::XdrReader in(results);
    const int32_t error = in.Signed();
    return {error, in.Unsigned()};
  }
  int32_t TakeError() { return ErrorOf(TakeResults()); }
  // A successful reply's results; "" (whose error reads as -1) when there was none.
  std::string TakeResults(int patience_ms = 60000) {
    const std::optional<RpcReply> reply = ParseReply(rpc.Reply(patience_ms));
    if (!reply || !reply->accepted || reply->stat != 0) return {};
    return reply->results;
  }

 private:
  std::string Results(uint32_t procedure, const std::string& arguments) {
    rpc.Send(vxi11::kCoreProgram, 1, procedure, arguments);
    return TakeResults();
  }
  static int32_t ErrorOf(const std::string& results) {
    rpc::XdrReader in(results);
    const int32_t error = in.Signed();
    return in.ok() ? error : -1;
  }
};
