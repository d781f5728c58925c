// VXI-11 for VISA clients (TCPIP::HOST::INSTR): the core channel and the abort channel over ONC RPC on TCP,
// beside the SCPI socket, on the same io_context; its links' commands run on the same workers and reach the
// instrument under the same lock. Clients find the core channel through the portmapper (portmapper.h).
//
// The rules:
// - Peers: loopback, or inside the networks of --scpi-allow; any other is closed at once.
// - One link per create_link ("inst0"), each with its own SCPI session (the same command set and token rule
//   as the socket: *IDN? only until SYSTem:TOKen). A link belongs to the connection that made it: another
//   connection naming its id gets "invalid link identifier", so that nobody borrows a link that sent the
//   token.
// - Bounds: at most kMostVxi11Connections core connections and as many abort connections, kMostVxi11Links
//   links in all. When full, a new connection takes the place of the oldest one with no link that sent the
//   token, and a new link the place of the oldest link without the token, so that clients without it cannot
//   hold every place; when every one has it, the newcomer is refused ("out of resources" for a link).
// - A record holds at most kVxi11MostReceive bytes of data (the maxRecvSize create_link announces) and 4 KiB
//   besides; a larger one closes the connection (rpc_stream.h). A write of more than maxRecvSize gets
//   "parameter error"; a read returns at most kVxi11MostRead bytes.
// - device_lock is one exclusive lock among the links: the others' calls get "device locked by another
//   link", or with the waitlock flag wait up to their lock_timeout for it (on the sockets' thread, holding
//   no worker), until device_abort on the abort channel ends the wait with "abort". The lock is between
//   VXI-11 links: the panel and the SCPI socket do not see it.
// - device_remote and device_local are taken and change nothing (the instrument has no front panel to lock);
//   device_trigger takes a meter reading for FETCh?; device_clear drops the link's input and answers;
//   device_readstb gives *STB?'s byte. device_enable_srq, device_docmd and the interrupt channel: "operation
//   not supported".
// - device_abort names a link of a core connection from the same address; another gets "invalid link".
#pragma once

#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvin/scpi/instrument.h"
#include "tools/quorvin/serve/access.h"
#include "tools/quorvin/serve/rpc_stream.h"
#include "tools/quorvin/serve/scpi_server.h"
#include "tools/quorvin/vxi11/link.h"
#include "tools/quorvin/vxi11/protocol.h"

namespace tool::serve {

inline constexpr std::size_t kMostVxi11Connections = 64;
inline constexpr std::size_t kMostVxi11Links = 64;
inline constexpr uint32_t kVxi11MostReceive = 262144;
inline constexpr std::size_t kVxi11MostRead = 1048576;

class CoreConnection;

class Vxi11Server {
 public:
  // `token`: what SYSTem:TOKen must send ("" none).
  Vxi11Server(boost::asio::io_context& io, boost::asio::thread_pool& workers, scpi::Instrument& instrument,
              std::string token, std::vector<Network> allowed);
  ~Vxi11Server();
  Vxi11Server(const Vxi11Server&) = delete;
  Vxi11Server& operator=(const Vxi11Server&) = delete;

  struct Ports {
    int core = 0;
    int abort = 0;
  };
  // Binds the core channel to `address` (the abort channel to a free port of the same host) and starts
  // accepting. Fails as the HTTP server's --listen does.
  Ports Listen(const ListenAddress& address, const std::string& listen);
  // Counts links (as connections), their commands and errors in `figures` (/metrics), from before Listen.
  void Count(metrics::ProtocolFigures* figures);

  // The rest is for the connections (the sockets' thread only).
  struct LinkPlace {
    std::shared_ptr<vxi11::Link> link;
    CoreConnection* owner;
    bool authorised;
  };
  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& workers() { return workers_; }
  int abort_port() const { return abort_port_; }
  // A new link for `owner`, making room if full; 0 when there is none.
  uint32_t AddLink(CoreConnection& owner);
  void RemoveLink(uint32_t lid);
  // The link `lid` of `owner`, or none.
  LinkPlace* FindLink(uint32_t lid, const CoreConnection& owner);
  // The lock: whether `lid` may go ahead; Lock() takes it for `lid` when nobody else holds it.
  bool LockedByOther(uint32_t lid) const { return lock_ && *lock_ != lid; }
  void Lock(uint32_t lid) { lock_ = lid; }
  bool Unlock(uint32_t lid);
  // Waits for the lock to be free for `lid` up to `milliseconds`: `go` gets kNoError then, kDeviceLocked
  // when the time is up, kAbort after device_abort. Forgotten when the connection closes.
  void WaitForLock(uint32_t lid, CoreConnection& connection, uint32_t milliseconds,
                   std::function<void(vxi11::Error)> go);
  vxi11::Error Abort(uint32_t lid, const boost::asio::ip::address& peer);
  void Forget(CoreConnection& connection);

  const std::string& token() const { return token_; }
  scpi::Instrument& instrument() { return instrument_; }

 private:
  struct Waiter {
    uint32_t lid;
    CoreConnection* connection;
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::function<void(vxi11::Error)> go;
  };
  void AcceptCore();
  void AcceptAbort();
  void LetWaitersGo();
  void EndWait(std::list<Waiter>::iterator waiter, vxi11::Error error);

  boost::asio::io_context& io_;
  boost::asio::thread_pool& workers_;
  scpi::Instrument& instrument_;
  std::string token_;
  std::vector<Network> allowed_;
  boost::asio::ip::tcp::acceptor core_acceptor_;
  boost::asio::ip::tcp::acceptor abort_acceptor_;
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer abort_retry_;
  int abort_port_ = 0;
  std::list<std::shared_ptr<CoreConnection>> connections_;
  StatelessStreams abort_connections_;
  std::map<uint32_t, LinkPlace> links_;  // by id, oldest first
  uint32_t next_lid_ = 1;
  std::optional<uint32_t> lock_;
  std::list<Waiter> waiters_;  // oldest first
  metrics::ProtocolFigures* figures_ = nullptr;
  std::optional<ProtocolTally> tally_;
};

}  // namespace tool::serve
