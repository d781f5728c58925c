#include "tools/quorvin/serve/portmapper.h"

#include <boost/asio.hpp>

#include <functional>

#include "tools/quorvin/rpc/message.h"
#include "tools/quorvin/rpc/record.h"
#include "tools/quorvin/rpc/xdr.h"
#include "tools/quorvin/serve/rpc_stream.h"
#include "tools/quorvin/serve/rpcbind.h"
#include "tools/quorvin/vxi11/protocol.h"

namespace tool::serve {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kMostConnections = 64;

std::optional<std::string> AnswerRecord(std::string_view record, bool over_udp,
                                        const std::vector<rpc::Mapping>& table, const std::string& host) {
  const rpc::ParsedCall parsed = rpc::ParseCall(record);
  switch (parsed.kind) {
    case rpc::ParsedCall::kCall:
      return rpc::AnswerPortmapper(parsed.call, over_udp, table, host);
    case rpc::ParsedCall::kRpcMismatch:
      return over_udp ? std::nullopt : std::optional(rpc::MismatchedRpcReply(parsed.call.xid));
    case rpc::ParsedCall::kBadCredential:
      return over_udp ? std::nullopt : std::optional(rpc::BadCredentialReply(parsed.call.xid));
    case rpc::ParsedCall::kNotACall:
      break;
  }
  return std::nullopt;
}

class PortmapConnection : public RpcStream {
 public:
  PortmapConnection(tcp::socket socket, const std::vector<rpc::Mapping>& table, const std::string& host)
      : RpcStream(std::move(socket), 8192), table_(table), host_(host) {}

 protected:
  void Handle(std::string record) override {
    // A core channel on every address is named by the address this client reached.
    Answer(AnswerRecord(record, false, table_, host_.empty() ? local().to_string() : host_));
  }

 private:
  const std::vector<rpc::Mapping>& table_;
  const std::string& host_;
};

// The port that a portmapper on this machine's port 111 maps `program` `version` on TCP to: GETPORT over
// TCP, which fails at once where nothing listens; 0 when none maps it or none answers within a second.
uint16_t AskPortmapper(const net::ip::address& host, uint32_t program, uint32_t version) {
  net::io_context io;
  tcp::socket socket(io);
  rpc::XdrWriter call;
  for (uint32_t word :
       {1u, 0u, 2u, rpc::kPortmapperProgram, 2u, 3u, 0u, 0u, 0u, 0u, program, version, rpc::kTcp, 0u})
    call.Unsigned(word);
  const std::string request = rpc::Frame(call.bytes());
  std::array<char, 512> buffer{};
  rpc::RecordReader reader(sizeof buffer);
  std::size_t got = 0;
  std::function<void(error_code, std::size_t)> on_read = [&](error_code error, std::size_t size) {
    if (error) return;
    got += size;
    reader.Take(std::string_view(buffer.data() + got - size, size));
    if (!reader.Complete() && !reader.Failed() && got < buffer.size())
      socket.async_read_some(net::buffer(buffer.data() + got, buffer.size() - got), on_read);
  };
  socket.async_connect(tcp::endpoint(host, rpc::kPortmapperPort), [&](error_code error) {
    if (error) return;
    net::async_write(socket, net::buffer(request), [&](error_code written, std::size_t) {
      if (!written) socket.async_read_some(net::buffer(buffer), on_read);
    });
  });
  io.run_for(std::chrono::seconds(1));
  if (!reader.Complete()) return 0;
  const std::string reply = reader.TakeRecord();
  rpc::XdrReader in(reply);
  for (int i = 0; i < 6; ++i) in.Unsigned();  // xid, REPLY, MSG_ACCEPTED, verifier, SUCCESS
  const uint32_t port = in.Unsigned();
  return in.ok() && port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
}

}  // namespace

std::optional<PortmapperChoice> ParsePortmapperChoice(const std::string& text) {
  if (text == "auto") return PortmapperChoice::kAuto;
  if (text == "rpcbind") return PortmapperChoice::kRpcbind;
  if (text == "own") return PortmapperChoice::kOwn;
  if (text == "none") return PortmapperChoice::kNone;
  return std::nullopt;
}

Portmapper::Portmapper(net::io_context& io, std::vector<Network> allowed)
    : allowed_(std::move(allowed)), acceptor_(io), udp_(io), retry_(io), connections_(kMostConnections) {}

Portmapper::~Portmapper() {
  if (registered_) {
    UnregisterFromRpcbind(vxi11::kCoreProgram, vxi11::kVersion);
    UnregisterFromRpcbind(vxi11::kAbortProgram, vxi11::kVersion);
  }
  error_code ignored;
  acceptor_.close(ignored);
  udp_.close(ignored);
  retry_.cancel();
}

Portmapper::Outcome Portmapper::Start(PortmapperChoice choice, const tcp::endpoint& core,
                                      uint16_t abort_port) {
  Outcome outcome;
  const uint16_t core_port = core.port();
  if (choice == PortmapperChoice::kNone) {
    outcome.how = "no portmapper (--vxi11-portmapper none): VISA clients cannot find it";
    return outcome;
  }
  std::string rpcbind_said;
  if (choice == PortmapperChoice::kAuto || choice == PortmapperChoice::kRpcbind) {
    if (RegisterWithRpcbind(vxi11::kCoreProgram, vxi11::kVersion, core_port)) {
      registered_ = true;
      RegisterWithRpcbind(vxi11::kAbortProgram, vxi11::kVersion, abort_port);
      outcome.findable = true;
      outcome.how = "registered with the system's rpcbind";
      return outcome;
    }
    rpcbind_said = "no system rpcbind took it";
  }
  // Refused, or not asked: a portmapper that maps VXI-11 already (another server's) is told apart from none.
  const net::ip::address loopback = core.address().is_v6() ? net::ip::address(net::ip::address_v6::loopback())
                                                           : net::ip::address_v4::loopback();
  if (const uint16_t taken = AskPortmapper(loopback, vxi11::kCoreProgram, vxi11::kVersion); taken != 0) {
    outcome.how =
        "not findable: the portmapper on port 111 maps VXI-11 to port " + std::to_string(taken) +
        " already (another server's, or one that ended without taking it back: 'rpcinfo -d 395183 1' "
        "removes it from rpcbind)";
    return outcome;
  }
  if (choice == PortmapperChoice::kRpcbind) {
    outcome.how = "not findable: " + rpcbind_said;
    return outcome;
  }
  table_ = {
      {rpc::kPortmapperProgram, 2, rpc::kTcp, rpc::kPortmapperPort},
      {rpc::kPortmapperProgram, 2, rpc::kUdp, rpc::kPortmapperPort},
      {vxi11::kCoreProgram, vxi11::kVersion, rpc::kTcp, core_port},
      {vxi11::kAbortProgram, vxi11::kVersion, rpc::kTcp, abort_port},
  };
  host_ = core.address().is_unspecified() ? "" : core.address().to_string();
  const std::string refused = Open(core.address());
  if (!refused.empty()) {
    outcome.how = "not findable: " + (rpcbind_said.empty() ? "" : rpcbind_said + ", and ") +
                  "port 111 cannot be bound (" + refused + ")";
    return outcome;
  }
  AcceptTcp();
  ReceiveUdp();
  outcome.findable = true;
  outcome.how = (rpcbind_said.empty() ? "" : rpcbind_said + ": ") +
                "this server answers the portmapper on port 111 itself (TCP and UDP)";
  return outcome;
}

std::string Portmapper::Open(const net::ip::address& address) {
  error_code error;
  const tcp::endpoint stream(address, rpc::kPortmapperPort);
  acceptor_.open(stream.protocol(), error);
  if (!error && address.is_v6()) acceptor_.set_option(net::ip::v6_only(true), error);
  if (!error) acceptor_.bind(stream, error);
  if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
  // Broadcasts reach a socket bound to the wildcard address only.
  net::ip::address any = address;
  if (address.is_v4() && !address.is_loopback()) any = net::ip::address_v4::any();
  const udp::endpoint datagrams(any, rpc::kPortmapperPort);
  if (!error) udp_.open(datagrams.protocol(), error);
  if (!error && address.is_v6()) udp_.set_option(net::ip::v6_only(true), error);
  if (!error) udp_.bind(datagrams, error);
  if (!error) return "";
  error_code ignored;
  acceptor_.close(ignored);
  udp_.close(ignored);
  if (error == net::error::access_denied)
    return "permission denied: ports below 1024 take root or CAP_NET_BIND_SERVICE";
  if (error == net::error::address_in_use) return "another program has it";
  return error.message();
}

void Portmapper::AcceptTcp() {
  AcceptPeers(acceptor_, retry_, allowed_, [this](tcp::socket socket) {
    connections_.Add(std::make_shared<PortmapConnection>(std::move(socket), table_, host_));
  });
}

void Portmapper::ReceiveUdp() {
  udp_.async_receive_from(net::buffer(datagram_), sender_, [this](error_code error, std::size_t got) {
    if (error == net::error::operation_aborted || !udp_.is_open()) return;
    if (!error && PeerAllowed(sender_.address(), allowed_)) {
      const std::optional<std::string> reply = AnswerRecord(std::string_view(datagram_.data(), got), true,
                                                            table_, host_.empty() ? "0.0.0.0" : host_);
      error_code ignored;  // a reply that cannot go is lost, as datagrams are
      if (reply) udp_.send_to(net::buffer(*reply), sender_, 0, ignored);
    }
    ReceiveUdp();
  });
}

}  // namespace tool::serve
