#include "tools/quorvin/serve/scpi_server.h"

#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <cctype>

#if defined(_WIN32)
#include <mstcpip.h>
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "tools/quorvin/scpi/commands.h"
#include "tools/quorvin/scpi/session.h"
#include "tools/quorvin/serve/listen.h"

namespace tool::serve {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

std::optional<ListenAddress> ParseScpiListen(const std::string& text) {
  const bool port_only =
      !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
  return ParseListen(port_only ? "127.0.0.1:" + text : text);
}

std::optional<std::vector<Network>> ParseAllowList(const std::string& text) {
  std::vector<Network> networks;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    at = end + 1;
    const std::size_t slash = item.find('/');
    error_code error;
    const net::ip::address address = net::ip::make_address(item.substr(0, slash), error);
    if (error) return std::nullopt;
    int prefix = address.is_v4() ? 32 : 128;
    if (slash != std::string::npos) {
      const std::string digits = item.substr(slash + 1);
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      prefix = std::stoi(digits);
      if (prefix > (address.is_v4() ? 32 : 128)) return std::nullopt;
    }
    // The network of the address (10.1.2.3/8 is 10.0.0.0/8).
    if (address.is_v4())
      networks.emplace_back(
          net::ip::make_network_v4(address.to_v4(), static_cast<unsigned short>(prefix)).canonical());
    else
      networks.emplace_back(
          net::ip::make_network_v6(address.to_v6(), static_cast<unsigned short>(prefix)).canonical());
  }
  return networks;
}

bool PeerAllowed(const net::ip::address& peer, const std::vector<Network>& allowed) {
  net::ip::address address = peer;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  if (address.is_loopback()) return true;
  for (const Network& network : allowed) {
    if (const auto* v4 = std::get_if<net::ip::network_v4>(&network)) {
      if (address.is_v4() &&
          net::ip::make_network_v4(address.to_v4(), v4->prefix_length()).canonical() == *v4)
        return true;
    } else if (const auto* v6 = std::get_if<net::ip::network_v6>(&network)) {
      if (address.is_v6() &&
          net::ip::make_network_v6(address.to_v6(), v6->prefix_length()).canonical() == *v6)
        return true;
    }
  }
  return false;
}

namespace {

// TCP keep-alive on a connection: a first probe after a minute of silence, then every 10 s; after 6
// unanswered probes the system ends the connection, and its read fails.
void KeepAlive(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
#if defined(_WIN32)
  tcp_keepalive values{1, 60000, 10000};
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
           nullptr);
#else
  const int idle = 60, interval = 10, count = 6;
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

std::function<bool(std::string_view)> TokenCheck(const std::string& token) {
  if (token.empty()) return nullptr;
  return [token](std::string_view given) { return SameToken(std::string(given), token); };
}

}  // namespace

// Everything a connection does runs on its strand, one step at a time: read, run what the bytes complete,
// write the answers, read again.
class ScpiConnection : public std::enable_shared_from_this<ScpiConnection> {
 public:
  ScpiConnection(ScpiServer& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        session_(server.instrument(), scpi::Commands(), TokenCheck(server.options().token)),
        authorised_(server.options().token.empty()) {}

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }
  // From any thread: the connection is closed on its strand.
  void CloseLater() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }
  // The server is going and no handler runs any more: the socket closed from the server's thread.
  void CloseNow() {
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  // As of the last piece of input the session took.
  bool authorised() const { return authorised_.load(); }
  std::list<std::shared_ptr<ScpiConnection>>::iterator place;
  bool listed = false;  // under the server's mutex

 private:
  void Close() {
    if (closed_) return;
    const auto self = shared_from_this();
    CloseNow();
    server_.Forget(*this);
  }

  // With --scpi-idle: closes the connection once that passes without the next step.
  void Deadline() {
    if (server_.options().idle.count() == 0) return;
    timer_.expires_after(server_.options().idle);
    timer_.async_wait([self = shared_from_this()](error_code error) {
      if (!error) self->Close();
    });
  }

  void Read() {
    Deadline();
    socket_.async_read_some(
        net::buffer(buffer_), [self = shared_from_this()](error_code error, std::size_t got) {
          if (self->closed_) return;
          if (error) return self->Close();  // a message not yet complete is dropped with the session
          self->pending_.assign(self->buffer_.data(), got);
          self->Work();
        });
  }

  // The session takes what it can of `pending_`, on this thread; then its answers go out.
  void Work() {
    timer_.cancel();
    const std::size_t taken = session_.Receive(pending_);
    pending_.erase(0, taken);
    authorised_ = session_.Authorised();
    auto output = std::make_shared<std::string>(session_.TakeOutput());
    const bool closing = session_.Closed() || (taken == 0 && output->empty());
    if (output->empty()) {
      if (closing) return Close();
      return pending_.empty() ? Read() : Work();
    }
    Deadline();
    net::async_write(socket_, net::buffer(*output),
                     [self = shared_from_this(), output, closing](error_code error, std::size_t) {
                       if (self->closed_) return;
                       if (error || closing) return self->Close();
                       if (self->pending_.empty()) return self->Read();
                       self->Work();
                     });
  }

  ScpiServer& server_;
  tcp::socket socket_;  // its executor is the connection's strand
  net::steady_timer timer_;
  scpi::Session session_;
  std::array<char, 65536> buffer_{};
  std::string pending_;  // read from the socket, not yet taken by the session
  bool closed_ = false;
  std::atomic<bool> authorised_;
};

ScpiServer::ScpiServer(scpi::Instrument& instrument, ScpiOptions options)
    : instrument_(instrument),
      options_(std::move(options)),
      accepting_(net::make_strand(pool_)),
      acceptor_(accepting_),
      retry_(accepting_) {}

ScpiServer::~ScpiServer() {
  // No handler runs after the pool has stopped; then the sockets are closed from here.
  pool_.stop();
  pool_.join();
  error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  std::lock_guard lock(mutex_);
  for (const auto& connection : connections_) connection->CloseNow();
  connections_.clear();
}

int ScpiServer::Listen(const ListenAddress& address, const std::string& listen) {
  const int port = OpenListener(acceptor_, address, listen);
  net::dispatch(accepting_, [this] { Accept(); });
  return port;
}

void ScpiServer::Forget(ScpiConnection& connection) {
  std::lock_guard lock(mutex_);
  if (!connection.listed) return;
  connection.listed = false;
  connections_.erase(connection.place);
}

void ScpiServer::Accept() {
  acceptor_.async_accept(net::make_strand(pool_), [this](error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted) return;
    if (error) {
      // Out of file descriptors, for one: try again shortly rather than at once.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](error_code waited) {
        if (!waited) Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  });
}

void ScpiServer::Admit(tcp::socket socket) {
  error_code ignored;
  const tcp::endpoint peer = socket.remote_endpoint(ignored);
  if (ignored || !PeerAllowed(peer.address(), options_.allowed)) {
    socket.close(ignored);
    return;
  }
  std::shared_ptr<ScpiConnection> connection;
  {
    std::lock_guard lock(mutex_);
    if (connections_.size() >= kMostScpiConnections) {
      // The oldest that has not sent the token makes room; it leaves the list at once, its socket on its
      // strand.
      for (const auto& other : connections_) {
        if (other->authorised()) continue;
        other->listed = false;
        other->CloseLater();
        connections_.erase(other->place);
        break;
      }
    }
    if (connections_.size() >= kMostScpiConnections) {
      socket.close(ignored);
      return;
    }
    socket.set_option(tcp::no_delay(true), ignored);  // an answer goes out at once
    KeepAlive(socket);
    connection = std::make_shared<ScpiConnection>(*this, std::move(socket));
    connection->place = connections_.insert(connections_.end(), connection);
    connection->listed = true;
  }
  connection->Start();
}

}  // namespace tool::serve
