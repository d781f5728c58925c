#include "tools/quorvin/serve/rpc_stream.h"

#include <boost/asio.hpp>

namespace tool::serve {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

RpcStream::RpcStream(tcp::socket socket, std::size_t most_record)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), reader_(most_record) {
  error_code ignored;
  peer_ = socket_.remote_endpoint(ignored).address();
  socket_.set_option(tcp::no_delay(true), ignored);  // a reply goes out at once
  socket_.set_option(net::socket_base::keep_alive(true), ignored);
}

net::ip::address RpcStream::local() const {
  error_code ignored;
  return socket_.local_endpoint(ignored).address();
}

void RpcStream::Start() {
  Read();
}

void RpcStream::Close() {
  if (closed_) return;
  closed_ = true;
  const auto self = shared_from_this();
  error_code ignored;
  timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (on_close) std::exchange(on_close, nullptr)();
}

void RpcStream::Read() {
  socket_.async_read_some(net::buffer(buffer_),
                          [self = shared_from_this()](error_code error, std::size_t got) {
                            if (self->closed_) return;
                            if (error) return self->Close();
                            self->pending_.assign(self->buffer_.data(), got);
                            self->Process();
                          });
}

// Takes what the reader can of `pending_`: a whole record goes to Handle(), a part waits for more under the
// record's deadline.
void RpcStream::Process() {
  const std::size_t taken = reader_.Take(pending_);
  pending_.erase(0, taken);
  if (reader_.Failed()) return Close();
  if (reader_.Complete()) {
    timer_.cancel();
    record_timed_ = false;
    return Handle(reader_.TakeRecord());
  }
  if (reader_.Started() > 0 && !record_timed_) {
    record_timed_ = true;
    timer_.expires_after(kRecordTime);
    timer_.async_wait([self = shared_from_this()](error_code error) {
      if (!error) self->Close();
    });
  }
  Read();
}

void RpcStream::Answer(std::optional<std::string> reply) {
  if (closed_) return;
  if (!reply) return Close();
  reply_ = rpc::Frame(*reply);
  timer_.expires_after(kRecordTime);
  timer_.async_wait([self = shared_from_this()](error_code error) {
    if (!error) self->Close();
  });
  net::async_write(socket_, net::buffer(reply_), [self = shared_from_this()](error_code error, std::size_t) {
    if (self->closed_) return;
    self->timer_.cancel();
    if (error || self->close_after_reply_) return self->Close();
    if (!self->pending_.empty()) return self->Process();
    self->Read();
  });
}

void AcceptPeers(tcp::acceptor& acceptor, net::steady_timer& retry, const std::vector<Network>& allowed,
                 std::function<void(tcp::socket)> take) {
  acceptor.async_accept(
      [&acceptor, &retry, &allowed, take = std::move(take)](error_code error, tcp::socket socket) mutable {
        if (error == net::error::operation_aborted || !acceptor.is_open()) return;
        if (error) {
          retry.expires_after(std::chrono::milliseconds(100));
          retry.async_wait([&acceptor, &retry, &allowed, take = std::move(take)](error_code waited) mutable {
            if (!waited) AcceptPeers(acceptor, retry, allowed, std::move(take));
          });
          return;
        }
        error_code peer_error;
        const tcp::endpoint peer = socket.remote_endpoint(peer_error);
        if (peer_error || !PeerAllowed(peer.address(), allowed)) {
          error_code ignored;
          socket.close(ignored);
        } else {
          take(std::move(socket));
        }
        AcceptPeers(acceptor, retry, allowed, std::move(take));
      });
}

StatelessStreams::~StatelessStreams() {
  for (const auto& stream : streams_) {
    stream->on_close = nullptr;
    stream->Close();
  }
}

void StatelessStreams::Add(std::shared_ptr<RpcStream> stream) {
  if (streams_.size() >= most_) {
    const auto oldest = streams_.front();
    oldest->Close();  // leaves the list through its on_close
  }
  const auto place = streams_.insert(streams_.end(), stream);
  stream->on_close = [this, place] { streams_.erase(place); };
  stream->Start();
}

}  // namespace tool::serve
