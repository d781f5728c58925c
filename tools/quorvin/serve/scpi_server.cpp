#include "tools/quorvin/serve/scpi_server.h"

#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <system_error>

#if defined(_WIN32)
#include <winsock2.h>
// after winsock2.h
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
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
      // Checked first because std::stoi throws when there are no digits or the number overflows.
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

// Waits until the socket `handle` can be read (or written) for at most `limit` (zero: without end); false
// when it cannot within that.
bool Ready(tcp::socket::native_handle_type handle, bool write, std::chrono::milliseconds limit) {
  const int wait = limit.count() > 0 ? static_cast<int>(limit.count()) : -1;
#if defined(_WIN32)
  WSAPOLLFD ready{handle, static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  return WSAPoll(&ready, 1, wait) > 0;
#else
  pollfd ready{handle, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int result = 0;
  do {
    result = poll(&ready, 1, wait);
  } while (result < 0 && errno == EINTR);
  return result > 0;
#endif
}

}  // namespace

// One connection on a thread of its own: read, run what the bytes complete, write the answers, read again.
// Its reads and writes block, as an echo server's do; with --scpi-idle the socket is non-blocking and the
// thread waits for it with poll, which bounds each wait. Another thread ends the connection by shutting the
// socket down, which wakes either wait.
class ScpiConnection {
 public:
  ScpiConnection(ScpiServer& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        session_(server.instrument(), scpi::Commands(), TokenCheck(server.options().token)),
        authorised_(server.options().token.empty()) {
    if (server.figures() != nullptr) {
      tally_.emplace(*server.figures());
      session_.Count(&*tally_);
      server.figures()->Opened();
    }
  }

  void Run() {
    error_code error;
    if (server_.options().idle.count() > 0) socket_.non_blocking(true, error);
    std::vector<char> buffer(65536);
    std::string pending;  // read from the socket, not yet taken by the session
    while (!error) {
      if (pending.empty()) {
        const std::size_t got = Transfer(false, buffer.data(), buffer.size(), error);
        if (error || got == 0) break;  // a message not yet complete is dropped with the session
        pending.assign(buffer.data(), got);
      }
      const std::size_t taken = session_.Receive(pending);
      pending.erase(0, taken);
      authorised_ = session_.Authorised();
      const std::string output = session_.TakeOutput();
      for (std::size_t sent = 0; sent < output.size() && !error;)
        sent += Transfer(true, const_cast<char*>(output.data()) + sent, output.size() - sent, error);
      if (session_.Closed() || (taken == 0 && output.empty())) break;
    }
    std::lock_guard lock(closing_);
    if (server_.figures() != nullptr) server_.figures()->Closed();
    closed_ = true;
    socket_.shutdown(tcp::socket::shutdown_both, error);
    socket_.close(error);
  }
  // From any thread: the connection ends (its thread's wait wakes).
  void Stop() {
    std::lock_guard lock(closing_);
    if (closed_) return;
#if defined(_WIN32)
    ::shutdown(socket_.native_handle(), SD_BOTH);
#else
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
#endif
  }
  // As of the last piece of input the session took.
  bool authorised() const {
    return authorised_.load();
  }
  std::list<std::shared_ptr<ScpiConnection>>::iterator place;
  bool listed = false;  // under the server's mutex

 private:
  // One read or write of at most `size` bytes: what it moved (0 and no error: the peer ended the stream).
  // An error when the peer went, or with --scpi-idle when nothing moved within it.
  std::size_t Transfer(bool write, char* data, std::size_t size, error_code& error) {
    for (;;) {
      const std::size_t moved = write ? socket_.write_some(net::buffer(data, size), error)
                                      : socket_.read_some(net::buffer(data, size), error);
      if (error == net::error::eof) {
        error = {};
        return 0;
      }
      if (error != net::error::would_block && error != net::error::try_again) return moved;
      if (!Ready(socket_.native_handle(), write, server_.options().idle)) {
        error = net::error::timed_out;
        return 0;
      }
    }
  }

  ScpiServer& server_;
  tcp::socket socket_;
  std::optional<ProtocolTally> tally_;  // before the session that tells it
  scpi::Session session_;
  std::atomic<bool> authorised_;
  std::mutex closing_;  // Stop() never shuts down a socket that was closed (its number may be another's)
  bool closed_ = false;
};

ScpiServer::ScpiServer(scpi::Instrument& instrument, ScpiOptions options)
    : instrument_(instrument), options_(std::move(options)), acceptor_(accepting_), retry_(accepting_) {}

ScpiServer::~ScpiServer() {
  accepting_.stop();
  if (accepter_.joinable()) accepter_.join();
  error_code ignored;
  acceptor_.close(ignored);
  std::unique_lock lock(mutex_);
  for (const auto& connection : connections_) connection->Stop();
  gone_.wait(lock, [this] { return running_ == 0; });
}

int ScpiServer::Listen(const ListenAddress& address, const std::string& listen) {
  const int port = OpenListener(acceptor_, address, listen);
  Accept();
  accepter_ = std::thread([this] { accepting_.run(); });
  return port;
}

void ScpiServer::Ended(std::shared_ptr<ScpiConnection> connection) {
  std::lock_guard lock(mutex_);
  if (connection->listed) {
    connection->listed = false;
    connections_.erase(connection->place);
  }
  connection.reset();  // its socket goes while the server (its io_context) is still there
  --running_;
  gone_.notify_all();
}

void ScpiServer::Accept() {
  acceptor_.async_accept([this](error_code error, tcp::socket socket) {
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
      // The oldest that has not sent the token makes room: it leaves the list at once, its thread ends it.
      for (const auto& other : connections_) {
        if (other->authorised()) continue;
        other->listed = false;
        other->Stop();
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
    ++running_;
  }
  // The thread holds the connection to its end; the server waits for every such thread.
  try {
    std::thread([this, connection]() mutable {
      connection->Run();
      Ended(std::move(connection));
    }).detach();
  } catch (const std::system_error&) {
    connection->Stop();  // no thread to be had: the connection is refused
    Ended(std::move(connection));
  }
}

}  // namespace tool::serve
