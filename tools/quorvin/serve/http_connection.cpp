// One HTTP connection of the panel's server: its requests read, checked, answered, and its event stream (the
// rules are in http_server.h).
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <chrono>
#include <string>

#include "tools/quorvin/serve/http_server.h"

namespace tool::serve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderTime = 10s;              // from the last answer (or the connection) to a whole header
constexpr std::size_t kBodyRate = 16 * 1024;   // bytes per second a body must arrive at, at least
constexpr auto kWriteTime = 10s;               // for the client to take one answer or one event
constexpr std::size_t kLingerBytes = 1 << 20;  // read and dropped after a refusal, at most: a refused body
constexpr std::size_t kHeaderLimit = 16 * 1024;
// A stream's socket holds little unsent: a client that takes nothing is found soon after its own buffer is
// full, rather than minutes later.
constexpr int kStreamSendBuffer = 8 * 1024;

// Every answer carries these.
constexpr std::pair<const char*, const char*> kCommonHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    // The page's own files only, nothing from elsewhere, in no frame.
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
     "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
};

// Boost 1.75 names a repeated Content-Length apart; 1.74 reports it as a bad one.
bool IsContentLengthFault(beast::error_code error) {
#if BOOST_VERSION >= 107500
  if (error == http::error::multiple_content_length) return true;
#endif
  return error == http::error::bad_content_length;
}

}  // namespace

Connection::Connection(HttpServer& server, tcp::socket socket)
    : server_(server),
      stream_(std::move(socket)),
      buffer_(kHeaderLimit + 64 * 1024),
      timer_(stream_.get_executor()),
      deadline_(stream_.get_executor()) {}

Connection::Stage Connection::stage() const {
  if (refused_ || closed_) return Stage::kRefused;
  if (!busy_) return buffer_.size() == 0 ? Stage::kQuiet : Stage::kHeaders;
  return Stage::kBusy;
}

void Connection::Close() {
  if (closed_) return;
  const auto self = shared_from_this();
  closed_ = true;
  beast::error_code ignored;
  timer_.cancel();
  deadline_.cancel();
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  if (events_) server_.StreamEnded(*this);
  server_.Forget(*this);
}

// A write not taken within kWriteTime closes the connection, by the connection's own timer: under Wine a
// write that the stream's own expiry cancels may never complete, and the connection would keep its place.
void Connection::WriteDeadline() {
  stream_.expires_never();
  deadline_.expires_after(kWriteTime);
  deadline_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (!error) self->Close();
  });
}

void Connection::ReadHeader() {
  deadline_.cancel();
  busy_ = false;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  stream_.expires_after(kHeaderTime);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnHeader(error); });
}

void Connection::OnHeader(beast::error_code error) {
  if (closed_) return;
  busy_ = true;
  route_ = "other";
  if (error == http::error::end_of_stream || error == beast::error::timeout ||
      error == net::error::operation_aborted || error == net::error::eof ||
      error == net::error::connection_reset)
    return Close();
  if (error == http::error::header_limit)
    return Refuse(431, "the request's headers are too large", "too_large");
  if (error == http::error::body_limit) return Refuse(413, "the body is too large", "too_large");
  if (IsContentLengthFault(error))
    return Refuse(400, "one Content-Length header, with one number, at most", "framing");
  if (error) return Refuse(400, "a malformed request: " + error.message(), "malformed");

  const auto& header = parser_->get();
  head_ = header.method() == http::verb::head;
  keep_alive_ = header.keep_alive();
  if (header.count(http::field::host) != 1)
    return Refuse(400, "a request names its host in one Host header", "framing");
  if (header.count(http::field::content_length) > 1)
    return Refuse(400, "one Content-Length header, with one number, at most", "framing");
  if (header.count(http::field::transfer_encoding) != 0)
    return Refuse(411, "send the body with a Content-Length, not in chunks", "framing");

  const std::string target(header.target());
  const std::string path = target.substr(0, target.find('?'));
  const std::string method = head_ ? "GET" : std::string(header.method_string());
  const RequestFacts facts{method,
                           std::string(header[http::field::host]),
                           std::string(header[http::field::origin]),
                           std::string(header["Sec-Fetch-Site"]),
                           std::string(header[http::field::content_type]),
                           BearerToken(std::string(header[http::field::authorization]))};

  const Route* route = FindRoute(path);
  if (route != nullptr) route_ = route->path;
  const Gate& gate = server_.gate();
  if (const auto refusal = gate.Check(facts, route != nullptr ? route->access : Access::kRead)) {
    // A request without the token is told how to authenticate (scrapers and scripts: a bearer token).
    std::vector<std::pair<std::string, std::string>> challenge;
    if (refusal->status == 401)
      challenge.emplace_back("WWW-Authenticate",
                             facts.token.empty() ? "Bearer realm=\"quorvin serve\""
                                                 : "Bearer realm=\"quorvin serve\", error=\"invalid_token\"");
    return Refuse(refusal->status, refusal->error, refusal->reason, std::move(challenge));
  }
  if (!owner && gate.Shows(facts) && !server_.Promote(*this))
    return Refuse(503, "every connection with the token is being answered: try again shortly", "busy");
  if (route == nullptr) return Refuse(404, "no such page: " + path, "not_found");
  if (method != route->method)
    return Refuse(405, path + " takes " + route->method + " only", "method",
                  {{"Allow", std::string(route->method) == "GET" ? "GET, HEAD" : route->method}});
  // One framing rule for every route: a body where none belongs, or longer than the route takes, is refused
  // before a byte of it is read, and the connection closed with it.
  const std::uint64_t length = parser_->content_length().value_or(0);
  if (length > route->largest_body)
    return Refuse(413,
                  route->largest_body == 0
                      ? path + " takes no body"
                      : "the body is larger than " + std::to_string(route->largest_body) + " bytes",
                  "framing");
  const std::string expect(header[http::field::expect]);
  if (!expect.empty() && expect != "100-continue")
    return Refuse(417, "only Expect: 100-continue is known", "framing");
  if (length > 0 && expect == "100-continue") {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    WriteDeadline();
    net::async_write(stream_, net::buffer(kContinue),
                     [self = shared_from_this(), route](beast::error_code written, std::size_t) {
                       self->deadline_.cancel();
                       if (written) return self->Close();
                       self->ReadBody(*route);
                     });
    return;
  }
  ReadBody(*route);
}

void Connection::ReadBody(const Route& route) {
  const std::uint64_t length = parser_->content_length().value_or(0);
  if (parser_->is_done() || length == 0) return Run(route);
  parser_->body_limit(route.largest_body);
  // The body's deadline is the server's own timer, not the stream's: the stream would close the socket,
  // and the 408 could not be sent.
  stream_.expires_never();
  late_ = false;
  deadline_.expires_after(kHeaderTime + std::chrono::seconds(length / kBodyRate));
  deadline_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (error || self->closed_) return;
    self->late_ = true;
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this(), &route](beast::error_code error, std::size_t) {
                     self->deadline_.cancel();
                     self->OnBody(route, error);
                   });
}

void Connection::OnBody(const Route& route, beast::error_code error) {
  if (closed_) return;
  if (error && late_) return Refuse(408, "the body came too slowly", "slow_body");
  if (error == http::error::body_limit) return Refuse(413, "the body is too large", "too_large");
  if (error) return Close();
  Run(route);
}

void Connection::Run(const Route& route) {
  auto request = std::make_shared<Request>();
  const auto& message = parser_->get();
  request->method = head_ ? "GET" : std::string(message.method_string());
  const std::string target(message.target());
  const std::size_t mark = target.find('?');
  request->path = target.substr(0, mark);
  request->query = mark == std::string::npos ? "" : target.substr(mark + 1);
  for (const auto& field : message) request->headers.emplace_back(field.name_string(), field.value());
  request->body = std::move(parser_->release().body());
  if (route.at_once) {
    Response response;
    Answer(route, server_.api(), *request, response);
    return Send(std::move(response));
  }
  // The handler on a worker, its answer back on the sockets' thread.
  // The worker touches nothing of the connection but what it was given.
  net::post(server_.workers(), [self = shared_from_this(), executor = stream_.get_executor(),
                                &api = server_.api(), &route, request] {
    auto response = std::make_shared<Response>();
    Answer(route, api, *request, *response);
    net::post(executor, [self, response] { self->Send(std::move(*response)); });
  });
}

void Connection::Send(Response response) {
  if (closed_) return;
  server_.api().figures.Answered(route_, response.status);
  if (response.events && head_) response.events.reset();
  if (response.events && response.status == 200) return StartStream(std::move(response.events));
  http::response<http::string_body> answer{static_cast<http::status>(response.status), 11};
  for (const auto& [name, value] : kCommonHeaders) answer.set(name, value);
  for (const auto& [name, value] : response.headers) answer.set(name, value);
  answer.set(http::field::content_type, response.content_type);
  const std::size_t size = response.body.size();
  if (!head_) answer.body() = std::move(response.body);
  answer.content_length(size);
  // A refused request closes the connection as every refusal does.
  const bool close = !keep_alive_ || response.status >= 400 || server_.stopping();
  Write(std::move(answer), close);
}

void Connection::Refuse(int status, const std::string& error, const char* reason,
                        std::vector<std::pair<std::string, std::string>> headers) {
  server_.api().figures.Refused(reason);
  Response response;
  SetError(response, status, error);
  response.headers = std::move(headers);
  keep_alive_ = false;
  Send(std::move(response));
}

void Connection::Write(http::response<http::string_body> answer, bool close) {
  answer.keep_alive(!close);
  auto message = std::make_shared<http::response<http::string_body>>(std::move(answer));
  writing_ = message;
  WriteDeadline();
  http::async_write(stream_, *message,
                    [self = shared_from_this(), close](beast::error_code error, std::size_t) {
                      self->deadline_.cancel();
                      self->writing_.reset();
                      if (self->closed_) return;
                      if (error) return self->Close();
                      if (close) return self->Linger();
                      self->ReadHeader();
                    });
}

// Sends the end and reads (and drops) what the client still sends for a moment, so that the answer reaches
// it rather than a reset; nothing read here is ever taken for a request. Such a connection is the first to
// go when room is needed.
void Connection::Linger() {
  refused_ = true;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  scratch_.resize(16 * 1024);
  stream_.expires_after(kLinger);
  struct Reader {
    std::shared_ptr<Connection> self;
    void operator()(beast::error_code error, std::size_t got) {
      self->lingered_ += got;
      if (error || self->lingered_ > kLingerBytes || self->closed_) return self->Close();
      self->stream_.async_read_some(net::buffer(self->scratch_), std::move(*this));
    }
  };
  Reader{shared_from_this()}({}, 0);
}

void Connection::StartStream(std::shared_ptr<EventStream> events) {
  events_ = std::move(events);
  server_.StreamStarted(shared_from_this());
  beast::error_code ignored;
  stream_.socket().set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
  auto header = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
  for (const auto& [name, value] : kCommonHeaders) header->set(name, value);
  header->set(http::field::content_type, "text/event-stream");
  header->chunked(true);
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
  writing_ = std::make_shared<std::pair<decltype(header), decltype(serializer)>>(header, serializer);
  WriteDeadline();
  http::async_write_header(stream_, *serializer,
                           [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->deadline_.cancel();
                             self->writing_.reset();
                             if (self->closed_) return;
                             if (error) return self->Close();
                             self->NextEvent();
                           });
}

void Connection::EndStream() {
  if (ending_ || closed_) return;
  ending_ = true;
  timer_.cancel();  // a stream waiting for its next event ends now; one writing or asking, after that
}

void Connection::NextEvent() {
  if (ending_ || std::chrono::steady_clock::now() >= events_->end || server_.stopping()) {
    // The last chunk: the page connects again by itself; after a "replaced" event, not at once.
    static const std::string kReplaced =
        "event: replaced\ndata: {\"error\": \"a newer stream took this one's place\"}\n\n";
    const auto last = [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->deadline_.cancel();
      if (error || self->closed_) return self->Close();
      static const auto kLast = http::make_chunk_last();
      self->WriteDeadline();
      net::async_write(self->stream_, kLast, [self](beast::error_code, std::size_t) { self->Close(); });
    };
    if (!ending_) return last({}, 0);
    WriteDeadline();
    net::async_write(stream_, http::make_chunk(net::buffer(kReplaced)), last);
    return;
  }
  timer_.expires_after(events_->interval);
  timer_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (self->closed_) return;
    if (error && !self->ending_) return;
    if (self->ending_) return self->NextEvent();
    net::post(self->server_.workers(),
              [self, events = self->events_, executor = self->stream_.get_executor()] {
                auto event = std::make_shared<std::string>(events->next());
                net::post(executor, [self, event] {
                  if (self->closed_) return;
                  if (event->empty() || self->ending_) return self->NextEvent();  // nothing new this time
                  self->event_ = std::move(*event);
                  self->WriteDeadline();  // a client that does not read stalls only its own stream
                  net::async_write(self->stream_, http::make_chunk(net::buffer(self->event_)),
                                   [self](beast::error_code written, std::size_t) {
                                     self->deadline_.cancel();
                                     if (self->closed_) return;
                                     if (written) return self->Close();
                                     self->NextEvent();
                                   });
                });
              });
  });
}

}  // namespace tool::serve
