#include "tools/quorvin/serve/vxi11_server.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <cctype>

#include "tools/quorvin/rpc/message.h"
#include "tools/quorvin/scpi/commands.h"
#include "tools/quorvin/serve/listen.h"
#include "tools/quorvin/serve/rpc_stream.h"

namespace tool::serve {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using vxi11::Error;

namespace {

// A record: the data of one write and room for the RPC header, its credential and verifier (400 bytes
// each at most) and the write's other arguments.
constexpr std::size_t kMostRecord = kVxi11MostReceive + 4096;

net::ip::address Plain(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return address;
}

bool IsDeviceName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "inst0";
}

}  // namespace

// The core channel of one client: its calls, one at a time.
class CoreConnection : public RpcStream {
 public:
  CoreConnection(Vxi11Server& server, tcp::socket socket)
      : RpcStream(std::move(socket), kMostRecord), server_(server) {}
  std::list<std::shared_ptr<CoreConnection>>::iterator place;

 protected:
  void Handle(std::string record) override;

 private:
  std::shared_ptr<CoreConnection> Self() {
    return std::static_pointer_cast<CoreConnection>(shared_from_this());
  }
  void Reply(const std::string& results) { Answer(rpc::AcceptedReply(xid_, rpc::kSuccess, results)); }
  void CreateLink(const vxi11::CreateLinkParms& parms);
  // Runs `work` once link `lid` may go ahead under the lock; else replies what `refused` makes of the error.
  void UnderLock(uint32_t lid, uint32_t flags, uint32_t lock_timeout, std::function<void()> work,
                 std::function<std::string(Error)> refused);
  // Runs `work` on a worker with the link (its session calls the instrument), then replies with its result.
  void OnWorker(uint32_t lid, std::function<std::string(vxi11::Link&)> work);
  void Call(const rpc::Call& call);

  Vxi11Server& server_;
  std::string record_;  // the call being answered: the write's data points into it
  uint32_t xid_ = 0;
};

// The abort channel of one client: device_abort alone.
class AbortConnection : public RpcStream {
 public:
  AbortConnection(Vxi11Server& server, tcp::socket socket)
      : RpcStream(std::move(socket), 4096), server_(server) {}

 protected:
  void Handle(std::string record) override {
    const rpc::ParsedCall parsed = rpc::ParseCall(record);
    const rpc::Call& call = parsed.call;
    if (parsed.kind == rpc::ParsedCall::kNotACall) return Answer(std::nullopt);
    if (parsed.kind == rpc::ParsedCall::kRpcMismatch) return Answer(rpc::MismatchedRpcReply(call.xid));
    if (parsed.kind == rpc::ParsedCall::kBadCredential) return Answer(rpc::BadCredentialReply(call.xid));
    if (call.program != vxi11::kAbortProgram)
      return Answer(rpc::AcceptedReply(call.xid, rpc::kProgramUnavailable));
    if (call.version != vxi11::kVersion)
      return Answer(rpc::ProgramMismatchReply(call.xid, vxi11::kVersion, vxi11::kVersion));
    if (call.procedure == 0) return Answer(rpc::AcceptedReply(call.xid, rpc::kSuccess));
    if (call.procedure != vxi11::kDeviceAbort)
      return Answer(rpc::AcceptedReply(call.xid, rpc::kProcedureUnavailable));
    const std::optional<uint32_t> lid = vxi11::ParseLink(call.arguments);
    if (!lid) return Answer(rpc::AcceptedReply(call.xid, rpc::kGarbageArguments));
    Answer(rpc::AcceptedReply(call.xid, rpc::kSuccess, vxi11::ErrorResult(server_.Abort(*lid, peer()))));
  }

 private:
  Vxi11Server& server_;
};

void CoreConnection::Handle(std::string record) {
  record_ = std::move(record);
  const rpc::ParsedCall parsed = rpc::ParseCall(record_);
  const rpc::Call& call = parsed.call;
  xid_ = call.xid;
  switch (parsed.kind) {
    case rpc::ParsedCall::kNotACall:
      return Answer(std::nullopt);
    case rpc::ParsedCall::kRpcMismatch:
      return Answer(rpc::MismatchedRpcReply(call.xid));
    case rpc::ParsedCall::kBadCredential:
      return Answer(rpc::BadCredentialReply(call.xid));
    case rpc::ParsedCall::kCall:
      break;
  }
  if (call.program != vxi11::kCoreProgram) return Answer(rpc::AcceptedReply(xid_, rpc::kProgramUnavailable));
  if (call.version != vxi11::kVersion)
    return Answer(rpc::ProgramMismatchReply(xid_, vxi11::kVersion, vxi11::kVersion));
  Call(call);
}

void CoreConnection::UnderLock(uint32_t lid, uint32_t flags, uint32_t lock_timeout,
                               std::function<void()> work, std::function<std::string(Error)> refused) {
  if (!server_.LockedByOther(lid)) return work();
  if ((flags & vxi11::kWaitLock) == 0 || lock_timeout == 0) return Reply(refused(vxi11::kDeviceLocked));
  server_.WaitForLock(lid, *this, lock_timeout,
                      [self = Self(), work = std::move(work), refused = std::move(refused)](Error error) {
                        if (error != vxi11::kNoError) return self->Reply(refused(error));
                        work();
                      });
}

void CoreConnection::OnWorker(uint32_t lid, std::function<std::string(vxi11::Link&)> work) {
  Vxi11Server::LinkPlace* place = server_.FindLink(lid, *this);
  if (place == nullptr)
    return Answer(rpc::AcceptedReply(xid_, rpc::kSystemError));  // checked before: not seen
  net::post(server_.workers(), [self = Self(), link = place->link, lid, work = std::move(work)] {
    auto results = std::make_shared<std::string>(work(*link));
    const bool authorised = link->Authorised();
    const bool closing = link->Closed();
    net::post(self->executor(), [self, lid, results, authorised, closing] {
      if (self->closed()) return;
      if (Vxi11Server::LinkPlace* place = self->server_.FindLink(lid, *self)) place->authorised = authorised;
      if (closing) self->CloseAfterReply();  // too many wrong tokens, as on the socket
      self->Reply(*results);
    });
  });
}

void CoreConnection::CreateLink(const vxi11::CreateLinkParms& parms) {
  const auto refused = [](Error error) { return vxi11::CreateLinkResult(error, 0, 0, 0); };
  if (!IsDeviceName(parms.device)) return Reply(refused(vxi11::kDeviceNotAccessible));
  const uint32_t lid = server_.AddLink(*this);
  if (lid == 0) return Reply(refused(vxi11::kOutOfResources));
  const std::string made = vxi11::CreateLinkResult(
      vxi11::kNoError, lid, static_cast<uint16_t>(server_.abort_port()), kVxi11MostReceive);
  if (!parms.lock_device) return Reply(made);
  if (!server_.LockedByOther(lid)) {
    server_.Lock(lid);
    return Reply(made);
  }
  const auto locked = [self = Self(), lid, made, refused](Error error) {
    if (error != vxi11::kNoError) {
      self->server_.RemoveLink(lid);
      return self->Reply(refused(error));
    }
    self->server_.Lock(lid);
    self->Reply(made);
  };
  if (parms.lock_timeout == 0) return locked(vxi11::kDeviceLocked);
  server_.WaitForLock(lid, *this, parms.lock_timeout, locked);
}

void CoreConnection::Call(const rpc::Call& call) {
  const auto garbage = [this] { Answer(rpc::AcceptedReply(xid_, rpc::kGarbageArguments)); };
  const auto error_only = [](Error error) { return vxi11::ErrorResult(error); };
  switch (call.procedure) {
    case 0:  // NULL: a client's ping
      return Reply({});
    case vxi11::kCreateLink: {
      const auto parms = vxi11::ParseCreateLink(call.arguments);
      if (!parms) return garbage();
      return CreateLink(*parms);
    }
    case vxi11::kDestroyLink:
    case vxi11::kDeviceUnlock: {
      const auto lid = vxi11::ParseLink(call.arguments);
      if (!lid) return garbage();
      if (!server_.FindLink(*lid, *this)) return Reply(error_only(vxi11::kInvalidLink));
      if (call.procedure == vxi11::kDeviceUnlock)
        return Reply(error_only(server_.Unlock(*lid) ? vxi11::kNoError : vxi11::kNoLockHeld));
      server_.RemoveLink(*lid);
      return Reply(error_only(vxi11::kNoError));
    }
    case vxi11::kDeviceWrite: {
      const auto parms = vxi11::ParseWrite(call.arguments);
      if (!parms) return garbage();
      const auto refused = [](Error error) { return vxi11::WriteResult(error, 0); };
      if (!server_.FindLink(parms->lid, *this)) return Reply(refused(vxi11::kInvalidLink));
      if (parms->data.size() > kVxi11MostReceive) return Reply(refused(vxi11::kParameterError));
      const std::string_view data = parms->data;
      const bool end = (parms->flags & vxi11::kEnd) != 0;
      const uint32_t lid = parms->lid;
      return UnderLock(
          lid, parms->flags, parms->lock_timeout,
          [this, lid, data, end] {
            OnWorker(lid, [data, end](vxi11::Link& link) {
              const vxi11::Link::Written written = link.Write(data, end);
              return vxi11::WriteResult(written.error, static_cast<uint32_t>(written.size));
            });
          },
          refused);
    }
    case vxi11::kDeviceRead: {
      const auto parms = vxi11::ParseRead(call.arguments);
      if (!parms) return garbage();
      const auto refused = [](Error error) { return vxi11::ReadResult(error, 0, {}); };
      if (!server_.FindLink(parms->lid, *this)) return Reply(refused(vxi11::kInvalidLink));
      const uint32_t lid = parms->lid;
      const std::size_t size = std::min<std::size_t>(parms->request_size, kVxi11MostRead);
      std::optional<char> term_char;
      if (parms->flags & vxi11::kTermCharSet) term_char = parms->term_char;
      // Only the link's own answers: no instrument call, so no worker.
      return UnderLock(
          lid, parms->flags, parms->lock_timeout,
          [this, lid, size, term_char] {
            Vxi11Server::LinkPlace* place = server_.FindLink(lid, *this);
            if (!place) return Reply(vxi11::ReadResult(vxi11::kInvalidLink, 0, {}));
            const vxi11::Link::Read read = place->link->ReadAnswer(size, term_char);
            Reply(vxi11::ReadResult(read.error, read.reason, read.data));
          },
          refused);
    }
    case vxi11::kDeviceReadStb:
    case vxi11::kDeviceTrigger:
    case vxi11::kDeviceClear:
    case vxi11::kDeviceRemote:
    case vxi11::kDeviceLocal:
    case vxi11::kDeviceLock: {
      const bool lock = call.procedure == vxi11::kDeviceLock;
      const auto parms = lock ? vxi11::ParseLock(call.arguments) : vxi11::ParseGeneric(call.arguments);
      if (!parms) return garbage();
      const uint32_t procedure = call.procedure;
      const std::function<std::string(Error)> refused = [procedure](Error error) {
        return procedure == vxi11::kDeviceReadStb ? vxi11::ReadStbResult(error, 0)
                                                  : vxi11::ErrorResult(error);
      };
      if (!server_.FindLink(parms->lid, *this)) return Reply(refused(vxi11::kInvalidLink));
      const uint32_t lid = parms->lid;
      // device_lock waits like the others, with its own flags and lock_timeout.
      return UnderLock(
          lid, parms->flags, parms->lock_timeout,
          [this, lid, procedure] {
            Vxi11Server::LinkPlace* place = server_.FindLink(lid, *this);
            if (!place) return Reply(vxi11::ErrorResult(vxi11::kInvalidLink));
            switch (procedure) {
              case vxi11::kDeviceReadStb:
                return Reply(vxi11::ReadStbResult(vxi11::kNoError, place->link->StatusByte()));
              case vxi11::kDeviceTrigger:
                return OnWorker(lid, [](vxi11::Link& link) {
                  link.Trigger();
                  return vxi11::ErrorResult(vxi11::kNoError);
                });
              case vxi11::kDeviceClear:
                place->link->Clear();
                break;
              case vxi11::kDeviceLock:
                server_.Lock(lid);
                break;
              default:  // remote, local
                break;
            }
            Reply(vxi11::ErrorResult(vxi11::kNoError));
          },
          refused);
    }
    case vxi11::kDeviceDocmd:
      return Reply(error_only(vxi11::kOperationNotSupported) + std::string(4, '\0'));  // {error, data_out<>}
    case vxi11::kDeviceEnableSrq:
    case vxi11::kCreateInterruptChannel:
    case vxi11::kDestroyInterruptChannel:
      return Reply(error_only(vxi11::kOperationNotSupported));
    default:
      return Answer(rpc::AcceptedReply(xid_, rpc::kProcedureUnavailable));
  }
}

Vxi11Server::Vxi11Server(net::io_context& io, net::thread_pool& workers, scpi::Instrument& instrument,
                         std::string token, std::vector<Network> allowed)
    : io_(io),
      workers_(workers),
      instrument_(instrument),
      token_(std::move(token)),
      allowed_(std::move(allowed)),
      core_acceptor_(io),
      abort_acceptor_(io),
      retry_(io),
      abort_retry_(io),
      abort_connections_(kMostVxi11Connections) {}

Vxi11Server::~Vxi11Server() {
  error_code ignored;
  core_acceptor_.close(ignored);
  abort_acceptor_.close(ignored);
  retry_.cancel();
  abort_retry_.cancel();
  for (auto& waiter : waiters_) waiter.timer->cancel();
  waiters_.clear();
  for (const auto& connection : connections_) {
    connection->on_close = nullptr;
    connection->Close();
  }
  connections_.clear();
  links_.clear();
}

Vxi11Server::Ports Vxi11Server::Listen(const ListenAddress& address, const std::string& listen) {
  Ports ports;
  ports.core = OpenListener(core_acceptor_, address, listen);
  ports.abort = OpenListener(abort_acceptor_, ListenAddress{address.host, 0}, listen);
  abort_port_ = ports.abort;
  AcceptCore();
  AcceptAbort();
  return ports;
}

uint32_t Vxi11Server::AddLink(CoreConnection& owner) {
  if (links_.size() >= kMostVxi11Links) {
    const auto oldest = std::find_if(links_.begin(), links_.end(),
                                     [](const auto& entry) { return !entry.second.authorised; });
    if (oldest == links_.end()) return 0;
    RemoveLink(oldest->first);
  }
  while (next_lid_ == 0 || links_.count(next_lid_) > 0) ++next_lid_;
  const uint32_t lid = next_lid_++;
  std::function<bool(std::string_view)> check;
  if (!token_.empty())
    check = [token = token_](std::string_view given) { return SameToken(std::string(given), token); };
  links_[lid] =
      LinkPlace{std::make_shared<vxi11::Link>(instrument_, scpi::Commands(), check), &owner, token_.empty()};
  if (figures_ != nullptr) {
    links_[lid].link->Count(&*tally_);
    figures_->Opened();
  }
  return lid;
}

void Vxi11Server::Count(metrics::ProtocolFigures* figures) {
  figures_ = figures;
  if (figures != nullptr) tally_.emplace(*figures);
}

void Vxi11Server::RemoveLink(uint32_t lid) {
  if (links_.erase(lid) == 0) return;
  if (figures_ != nullptr) figures_->Closed();
  // A call that waits for the lock on this link ends; a lock it held is free.
  for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
    const auto next = std::next(waiter);
    if (waiter->lid == lid) EndWait(waiter, vxi11::kInvalidLink);
    waiter = next;
  }
  if (lock_ == lid) {
    lock_.reset();
    LetWaitersGo();
  }
}

Vxi11Server::LinkPlace* Vxi11Server::FindLink(uint32_t lid, const CoreConnection& owner) {
  const auto found = links_.find(lid);
  if (found == links_.end() || found->second.owner != &owner) return nullptr;
  return &found->second;
}

bool Vxi11Server::Unlock(uint32_t lid) {
  if (lock_ != lid) return false;
  lock_.reset();
  LetWaitersGo();
  return true;
}

void Vxi11Server::WaitForLock(uint32_t lid, CoreConnection& connection, uint32_t milliseconds,
                              std::function<void(Error)> go) {
  auto timer = std::make_shared<net::steady_timer>(io_);
  waiters_.push_back(Waiter{lid, &connection, timer, std::move(go)});
  timer->expires_after(std::chrono::milliseconds(milliseconds));
  timer->async_wait([this, raw = timer.get()](error_code error) {
    if (error) return;
    const auto waiter = std::find_if(waiters_.begin(), waiters_.end(),
                                     [raw](const Waiter& w) { return w.timer.get() == raw; });
    if (waiter != waiters_.end()) EndWait(waiter, vxi11::kDeviceLocked);
  });
}

void Vxi11Server::EndWait(std::list<Waiter>::iterator waiter, Error error) {
  waiter->timer->cancel();
  const std::function<void(Error)> go = std::move(waiter->go);
  waiters_.erase(waiter);
  go(error);
}

// The oldest waiters that may now go ahead, one at a time: a device_lock among them takes the lock, and
// those after it wait on.
void Vxi11Server::LetWaitersGo() {
  for (;;) {
    const auto ready = std::find_if(waiters_.begin(), waiters_.end(),
                                    [this](const Waiter& waiter) { return !LockedByOther(waiter.lid); });
    if (ready == waiters_.end()) return;
    EndWait(ready, vxi11::kNoError);
  }
}

Error Vxi11Server::Abort(uint32_t lid, const net::ip::address& peer) {
  const auto found = links_.find(lid);
  if (found == links_.end() || Plain(found->second.owner->peer()) != Plain(peer)) return vxi11::kInvalidLink;
  const auto waiter =
      std::find_if(waiters_.begin(), waiters_.end(), [lid](const Waiter& w) { return w.lid == lid; });
  if (waiter != waiters_.end()) EndWait(waiter, vxi11::kAbort);
  return vxi11::kNoError;
}

void Vxi11Server::Forget(CoreConnection& connection) {
  waiters_.remove_if([&connection](Waiter& waiter) {
    if (waiter.connection != &connection) return false;
    waiter.timer->cancel();
    return true;
  });
  std::vector<uint32_t> mine;
  for (const auto& [lid, place] : links_)
    if (place.owner == &connection) mine.push_back(lid);
  for (const uint32_t lid : mine) RemoveLink(lid);
  connections_.erase(connection.place);
}

void Vxi11Server::AcceptCore() {
  AcceptPeers(core_acceptor_, retry_, allowed_, [this](tcp::socket socket) {
    if (connections_.size() >= kMostVxi11Connections) {
      // The oldest connection none of whose links sent the token makes room.
      for (const auto& connection : connections_) {
        const bool authorised = std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
          return entry.second.owner == connection.get() && entry.second.authorised;
        });
        if (!authorised) {
          const auto closing = connection;
          closing->Close();  // leaves the list through Forget
          break;
        }
      }
    }
    if (connections_.size() >= kMostVxi11Connections) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    auto connection = std::make_shared<CoreConnection>(*this, std::move(socket));
    connection->place = connections_.insert(connections_.end(), connection);
    connection->on_close = [this, raw = connection.get()] { Forget(*raw); };
    connection->Start();
  });
}

void Vxi11Server::AcceptAbort() {
  AcceptPeers(abort_acceptor_, abort_retry_, allowed_, [this](tcp::socket socket) {
    abort_connections_.Add(std::make_shared<AbortConnection>(*this, std::move(socket)));
  });
}

}  // namespace tool::serve
