// One ONC RPC connection over TCP (the VXI-11 core and abort channels, the portmapper's TCP side): records
// read one at a time through rpc::RecordReader, each answered before the next is read, as RPC clients over
// TCP wait for each reply.
// - A record may hold at most `most_record` bytes; a fragment header past that closes the connection.
// - A record once begun must be whole within kRecordTime, and a reply taken by the client within it; between
//   records a connection may stay silent for good (a VISA session keeps its link open between uses), and TCP
//   keep-alive finds a peer that went away.
// - Closing: the socket, its timer and the owner's bookkeeping (OnClose) at once; a reply in flight is
//   dropped.
// The sockets' thread only; a handler that works on another thread posts its reply back.
#pragma once

#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvin/rpc/record.h"
#include "tools/quorvin/serve/scpi_server.h"

namespace tool::serve {

inline constexpr std::chrono::seconds kRecordTime{60};

class RpcStream : public std::enable_shared_from_this<RpcStream> {
 public:
  RpcStream(boost::asio::ip::tcp::socket socket, std::size_t most_record);
  virtual ~RpcStream() = default;
  RpcStream(const RpcStream&) = delete;
  RpcStream& operator=(const RpcStream&) = delete;

  void Start();
  void Close();
  bool closed() const { return closed_; }
  const boost::asio::ip::address& peer() const { return peer_; }
  // The address the client reached this server on.
  boost::asio::ip::address local() const;
  // Called once when the connection closes (by either side).
  std::function<void()> on_close;

 protected:
  // One record, to be answered by exactly one Answer() (on the sockets' thread).
  virtual void Handle(std::string record) = 0;
  // The reply record, or none to close the connection (a record that holds no call).
  void Answer(std::optional<std::string> reply);
  // After the reply is sent: close rather than read the next record.
  void CloseAfterReply() { close_after_reply_ = true; }
  boost::asio::ip::tcp::socket::executor_type executor() { return socket_.get_executor(); }

 private:
  void Read();
  void Process();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::asio::ip::address peer_;
  rpc::RecordReader reader_;
  std::array<char, 65536> buffer_{};
  std::string pending_;  // read, not yet taken by the reader
  std::string reply_;
  bool closed_ = false;
  bool close_after_reply_ = false;
  bool record_timed_ = false;  // the record begun has its deadline
};

// Accepts connections on `acceptor` until it closes: a peer outside loopback and `allowed` is closed at once,
// a failed accept (out of file descriptors, for one) is tried again after 100 ms on `retry`, and every other
// socket goes to `take`.
void AcceptPeers(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::steady_timer& retry,
                 const std::vector<Network>& allowed, std::function<void(boost::asio::ip::tcp::socket)> take);

// Connections that keep nothing between calls (the abort channel, the portmapper): at most `most`, the oldest
// closed to make room for a new one.
class StatelessStreams {
 public:
  explicit StatelessStreams(std::size_t most) : most_(most) {}
  ~StatelessStreams();  // closes those still open
  StatelessStreams(const StatelessStreams&) = delete;
  StatelessStreams& operator=(const StatelessStreams&) = delete;
  // Keeps `stream` and starts it.
  void Add(std::shared_ptr<RpcStream> stream);

 private:
  std::size_t most_;
  std::list<std::shared_ptr<RpcStream>> streams_;
};

}  // namespace tool::serve
