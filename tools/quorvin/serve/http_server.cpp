// The panel's HTTP server: its listeners, and the guests and owners among its connections (the rules are in
// http_server.h).
#include "tools/quorvin/serve/http_server.h"

#include <algorithm>

namespace tool::serve {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

constexpr int kWorkers = 4;

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

HttpServer::HttpServer(Instrument& instrument, std::string token)
    : api_(instrument), gate_(token), retry_(io_) {
  api_.token = std::move(token);
}

void HttpServer::StartWorkers() {
  workers_.emplace(kWorkers);
}

std::string HttpServer::Listen(const ListenAddress& address, const std::string& listen) {
  Listeners listeners = OpenListeners(io_, address, listen);
  for (tcp::acceptor& acceptor : listeners.acceptors) acceptors_.push_back(std::move(acceptor));
  port_ = listeners.port;
  api_.url = "http://" + UrlHost(listeners.host) + ":" + std::to_string(port_) + "/";
  for (tcp::acceptor& acceptor : acceptors_) Accept(acceptor);
  return api_.url;
}

void HttpServer::Run() {
  io_.run();
  workers_->join();
}

void HttpServer::PostStop() {
  net::post(io_, [this] { Stop(); });
}

void HttpServer::Stop() {
  stopping_ = true;
  beast::error_code ignored;
  for (tcp::acceptor& acceptor : acceptors_) acceptor.close(ignored);
  retry_.cancel();
  while (!guests_.empty()) guests_.front()->Close();
  while (!owners_.empty()) owners_.front()->Close();
  io_.stop();
}

void HttpServer::Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](beast::error_code error, tcp::socket socket) {
    if (stopping_ || error == net::error::operation_aborted) return;
    if (error) {
      // Out of file descriptors, for one: try again shortly rather than at once.
      auto retry = std::make_shared<net::steady_timer>(io_, std::chrono::milliseconds(100));
      retry->async_wait([this, &acceptor, retry](beast::error_code waited) {
        if (!waited && !stopping_) Accept(acceptor);
      });
      return;
    }
    // A new connection is a guest: it takes the place of another guest, never of an owner.
    if (guests_.size() >= kMostGuests) MakeRoom(guests_, false);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // a reading or a PNG goes out at once
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connection->place = guests_.insert(guests_.end(), connection);
    Count();
    connection->Start();
    Accept(acceptor);
  });
}

bool HttpServer::MakeRoom(Pool& pool, bool owners) {
  using Stage = Connection::Stage;
  for (const Stage stage : {Stage::kRefused, Stage::kQuiet, Stage::kHeaders, Stage::kBusy}) {
    if (owners && stage == Stage::kBusy) break;  // an owner being answered is never closed
    for (const auto& connection : pool) {
      if (connection->stage() != stage) continue;
      api_.figures.Evicted(owners ? "owner" : "guest");
      const auto closing = connection;  // Close() takes it out of the pool
      closing->Close();
      return true;
    }
  }
  return false;
}

bool HttpServer::Promote(Connection& connection) {
  if (connection.owner) return true;
  if (owners_.size() >= kMostOwners && !MakeRoom(owners_, true)) return false;
  owners_.splice(owners_.end(), guests_, connection.place);
  connection.owner = true;
  Count();
  return true;
}

void HttpServer::Forget(Connection& connection) {
  (connection.owner ? owners_ : guests_).erase(connection.place);
  Count();
}

void HttpServer::StreamStarted(const std::shared_ptr<Connection>& connection) {
  while (streams_.size() >= kMostMeterStreams) {
    Connection* oldest = streams_.front();
    streams_.pop_front();
    api_.figures.StreamReplaced();
    oldest->EndStream();
  }
  streams_.push_back(connection.get());
  api_.figures.SetStreams(streams_.size());
}

void HttpServer::StreamEnded(Connection& connection) {
  streams_.remove(&connection);
  api_.figures.SetStreams(streams_.size());
}

void HttpServer::Count() {
  api_.figures.SetConnections(guests_.size(), owners_.size());
}

}  // namespace tool::serve
