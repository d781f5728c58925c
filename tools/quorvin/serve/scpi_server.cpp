#include "tools/quorvin/serve/scpi_server.h"

#include <boost/asio.hpp>

#include <array>
#include <cctype>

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

class ScpiConnection : public std::enable_shared_from_this<ScpiConnection> {
 public:
  ScpiConnection(ScpiServer& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(server.io()),
        session_(server.instrument(), scpi::Commands(), TokenCheck(server.token())),
        authorised_(server.token().empty()) {
    if (server.figures() != nullptr) {
      tally_.emplace(*server.figures());
      session_.Count(&*tally_);
      server.figures()->Opened();
    }
  }

  void Start() { Read(); }
  void Close() {
    if (closed_) return;
    const auto self = shared_from_this();
    CloseSocket();
    server_.Forget(*this);
  }
  // Without leaving the server's list (the server is going).
  void CloseSocket() {
    if (!closed_ && server_.figures() != nullptr) server_.figures()->Closed();
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  // As of the last piece of input the session took (read on the sockets' thread, the session is the
  // worker's).
  bool authorised() const { return authorised_; }
  std::list<std::shared_ptr<ScpiConnection>>::iterator place;

 private:
  static std::function<bool(std::string_view)> TokenCheck(const std::string& token) {
    if (token.empty()) return nullptr;
    return [token](std::string_view given) { return SameToken(std::string(given), token); };
  }

  // Closes the connection once `kScpiIdleTime` passes without the next step.
  void Deadline() {
    timer_.expires_after(kScpiIdleTime);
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

  // The session takes what it can of `pending_` on a worker; its answers go out on the sockets' thread.
  // Nothing else touches the session meanwhile: the connection reads again only after the answers are sent.
  void Work() {
    error_code ignored;
    timer_.cancel();
    net::post(server_.workers(), [self = shared_from_this()] {
      const std::size_t taken = self->session_.Receive(self->pending_);
      self->pending_.erase(0, taken);
      auto output = std::make_shared<std::string>(self->session_.TakeOutput());
      const bool closing = self->session_.Closed() || (taken == 0 && output->empty());
      const bool authorised = self->session_.Authorised();
      net::post(self->server_.io(), [self, output, closing, authorised] {
        self->authorised_ = authorised;
        self->Deliver(output, closing);
      });
    });
  }

  void Deliver(const std::shared_ptr<std::string>& output, bool closing) {
    if (closed_) return;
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
  tcp::socket socket_;
  net::steady_timer timer_;
  std::optional<ProtocolTally> tally_;  // before the session that tells it
  scpi::Session session_;
  std::array<char, 4096> buffer_{};
  std::string pending_;  // read from the socket, not yet taken by the session
  bool closed_ = false;
  bool authorised_;
};

ScpiServer::ScpiServer(net::io_context& io, net::thread_pool& workers, scpi::Instrument& instrument,
                       std::string token, std::vector<Network> allowed)
    : io_(io),
      workers_(workers),
      instrument_(instrument),
      token_(std::move(token)),
      allowed_(std::move(allowed)),
      acceptor_(io),
      retry_(io) {}

ScpiServer::~ScpiServer() {
  error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  for (const auto& connection : connections_) connection->CloseSocket();
  connections_.clear();
}

int ScpiServer::Listen(const ListenAddress& address, const std::string& listen) {
  const int port = OpenListener(acceptor_, address, listen);
  Accept();
  return port;
}

void ScpiServer::Forget(ScpiConnection& connection) {
  connections_.erase(connection.place);
}

// Closes the oldest connection that has not sent the token, if there is one.
void ScpiServer::MakeRoom() {
  for (const auto& connection : connections_) {
    if (!connection->authorised()) {
      const auto closing = connection;  // Close() takes it out of the list
      closing->Close();
      return;
    }
  }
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
    {
      error_code peer_error;
      const tcp::endpoint peer = socket.remote_endpoint(peer_error);
      const bool allowed = !peer_error && PeerAllowed(peer.address(), allowed_);
      if (allowed && connections_.size() >= kMostScpiConnections) MakeRoom();
      if (!allowed || connections_.size() >= kMostScpiConnections) {
        error_code ignored;
        socket.close(ignored);
      } else {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // an answer goes out at once
        auto connection = std::make_shared<ScpiConnection>(*this, std::move(socket));
        connection->place = connections_.insert(connections_.end(), connection);
        connection->Start();
      }
    }
    Accept();
  });
}

}  // namespace tool::serve
