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
#include <memory>
#include <optional>
#include <string>

#include "tools/quorvin/rpc/record.h"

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

}  // namespace tool::serve
