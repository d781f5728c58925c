// `quorvin serve`: the front panel in the browser, served over HTTP from the running tool.
#pragma once

#include <string>

#include "tools/quorvin/session.h"

namespace tool::serve {

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";
  std::string token;  // "" none (loopback only), "auto" a generated one
};

// Serves until SIGINT or SIGTERM, then returns (the session then saves the virtual instrument's state).
void RunServer(const Session& session, const ServeOptions& options);

}  // namespace tool::serve
