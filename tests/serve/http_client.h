// An HTTP/1.1 client for the panel server's tests, on Boost.Beast: one kept-alive connection, a new one when
// the server closed the last (as it does after every refusal), and event streams read as they arrive.
#pragma once

#include <utility>  // before Asio (see tools/quorvin/serve/server.cpp)

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

using Headers = std::multimap<std::string, std::string>;

struct HttpAnswer {
  int status = 0;
  std::string body;
  Headers headers;
  std::string get_header_value(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (boost::beast::iequals(key, name)) return value;
    return "";
  }
  bool has_header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (boost::beast::iequals(key, name)) return true;
    return false;
  }
};
// Empty when the exchange failed (no connection, no whole answer in time); `error` says why.
struct HttpResult : std::optional<HttpAnswer> {
  std::string error;
};

class HttpClient {
 public:
  HttpClient(std::string host, int port) : host_(std::move(host)), port_(port) {}
  void set_read_timeout(int seconds, int = 0) { patience_ = std::chrono::seconds(seconds); }
  // Sent with every request (a request's own header of the same name wins).
  void set_default_headers(Headers headers) { defaults_ = std::move(headers); }

  HttpResult Get(const std::string& path, const Headers& headers = {}) {
    return Exchange("GET", path, headers, "", "");
  }
  HttpResult Head(const std::string& path, const Headers& headers = {}) {
    return Exchange("HEAD", path, headers, "", "");
  }
  // Reads the body as it comes, handing each piece to `receiver` until it returns false; then hangs up.
  HttpResult Get(const std::string& path, const Headers& headers,
                 const std::function<bool(const char*, std::size_t)>& receiver) {
    return Exchange("GET", path, headers, "", "", &receiver);
  }
  HttpResult Get(const std::string& path, const std::function<bool(const char*, std::size_t)>& receiver) {
    return Exchange("GET", path, {}, "", "", &receiver);
  }
  HttpResult Post(const std::string& path, const std::string& body, const std::string& type) {
    return Exchange("POST", path, {}, body, type);
  }
  HttpResult Post(const std::string& path, const Headers& headers, const std::string& body,
                  const std::string& type) {
    return Exchange("POST", path, headers, body, type);
  }

 private:
  using Stream = boost::beast::tcp_stream;

  HttpResult Exchange(const std::string& method, const std::string& path, const Headers& headers,
                      const std::string& body, const std::string& type,
                      const std::function<bool(const char*, std::size_t)>* receiver = nullptr) {
    namespace http = boost::beast::http;
    http::request<http::string_body> request{http::string_to_verb(method), path, 11};
    if (headers.count("Host") == 0) request.set(http::field::host, host_ + ":" + std::to_string(port_));
    for (const auto& [name, value] : defaults_)
      if (headers.count(name) == 0) request.set(name, value);
    for (const auto& [name, value] : headers) request.insert(name, value);
    if (!type.empty() && headers.count("Content-Type") == 0) request.set(http::field::content_type, type);
    request.body() = body;
    if (method == "POST" || !body.empty()) request.prepare_payload();
    // A kept connection the server has closed since fails at once: then once more on a fresh one.
    HttpResult result;
    for (int attempt = 0; attempt < 2 && !result; ++attempt) {
      const bool reused = stream_ != nullptr;
      result = Once(request, method == "HEAD", receiver);
      if (result || !reused) break;
    }
    return result;
  }

  HttpResult Once(boost::beast::http::request<boost::beast::http::string_body>& request, bool head,
                  const std::function<bool(const char*, std::size_t)>* receiver) {
    namespace http = boost::beast::http;
    HttpResult result;
    boost::beast::error_code error;
    if (!stream_) {
      stream_ = std::make_unique<Stream>(io_);
      boost::asio::ip::tcp::resolver resolver(io_);
      const auto found = resolver.resolve(host_, std::to_string(port_), error);
      if (!error) {
        stream_->expires_after(patience_);
        stream_->connect(found, error);
      }
      if (!error) stream_->socket().set_option(boost::asio::ip::tcp::no_delay(true), error);
      if (error) return Fail(result, "connect: " + error.message());
      buffer_.clear();
    }
    stream_->expires_after(patience_);
    http::write(*stream_, request, error);
    if (error) return Fail(result, "write: " + error.message());
    HttpAnswer answer;
    bool close = false;
    if (receiver == nullptr) {
      http::response_parser<http::string_body> parser;
      parser.skip(head);
      parser.body_limit(64 << 20);
      http::read(*stream_, buffer_, parser, error);
      if (error) return Fail(result, "read: " + error.message());
      const auto& message = parser.get();
      answer.status = static_cast<int>(message.result_int());
      for (const auto& field : message) answer.headers.emplace(field.name_string(), field.value());
      answer.body = message.body();
      close = !message.keep_alive();
    } else {
      http::response_parser<http::buffer_body> parser;
      // No limit: a stream is read for as long as the receiver wants (Boost 1.74 takes no boost::none here).
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read_header(*stream_, buffer_, parser, error);
      if (error) return Fail(result, "read: " + error.message());
      answer.status = static_cast<int>(parser.get().result_int());
      for (const auto& field : parser.get()) answer.headers.emplace(field.name_string(), field.value());
      char piece[4096];
      while (!parser.is_done()) {
        parser.get().body().data = piece;
        parser.get().body().size = sizeof piece;
        http::read_some(*stream_, buffer_, parser, error);  // what has come, not a full piece
        if (error == http::error::need_buffer) error = {};
        if (error) break;
        const std::size_t got = sizeof piece - parser.get().body().size;
        if (got > 0 && !(*receiver)(piece, got)) break;
      }
      close = true;  // hung up on, or ended
    }
    if (close) stream_.reset();
    result.emplace(std::move(answer));
    return result;
  }

  HttpResult& Fail(HttpResult& result, const std::string& why) {
    stream_.reset();
    result.error = why;
    return result;
  }

  std::string host_;
  int port_;
  std::chrono::steady_clock::duration patience_ = std::chrono::seconds(120);
  Headers defaults_;
  boost::asio::io_context io_;
  std::unique_ptr<Stream> stream_;
  boost::beast::flat_buffer buffer_;
};

// A plain socket to the server on 127.0.0.1 (-1 when it cannot connect), for requests that a client library
// would not send, or for connections held open without a request.
inline int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
