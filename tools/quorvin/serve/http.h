// A request and its answer as the panel's handlers see them, apart from the HTTP transport (server.cpp), so
// that the handlers are plain functions of JSON in and JSON out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tool::serve {

struct Request {
  std::string method;  // "GET" (a HEAD too), "POST"
  std::string path;    // without the query
  std::string query;   // after '?', "" when none
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  // The value of the header `name` (compared without regard to case), "" when it is missing.
  std::string Header(const std::string& name) const;
  // The value of the query parameter `name`, "" when it is missing.
  std::string Query(const std::string& name) const;
};

// Server-Sent Events: the transport asks `next` for one event every `interval` on a worker thread, until
// `end`; `next` may throw nothing, and returns "" when it has nothing to send this time. `hold` lives as long
// as the stream (it counts the streams open).
struct EventStream {
  std::chrono::milliseconds interval{200};
  std::chrono::steady_clock::time_point end;
  std::function<std::string()> next;
  std::shared_ptr<void> hold;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beside those every answer has
  std::shared_ptr<EventStream> events;                       // set: an event stream instead of a body
};

}  // namespace tool::serve
