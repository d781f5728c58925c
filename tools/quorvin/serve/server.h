// `quorvin serve`: the front panel in the browser, served over HTTP from the running tool.
#pragma once

#include <string>

#include "tools/quorvin/layer/session.h"
#include "tools/quorvin/serve/poller.h"

namespace tool::serve {

// --scpi-idle: seconds, at most a day (0, the default: never closed for silence).
inline constexpr double kMostScpiIdle = 86400;

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";
  std::string token_file;                         // the token is read from this file ("" none)
  bool no_token = false;                          // loopback only: no token at all
  double meter_interval = kDefaultMeterInterval;  // seconds between the meter's readings while watched
  std::string scpi;                               // SCPI for VISA clients on [HOST:]PORT ("" none)
  std::string scpi_allow;        // CIDR[,CIDR...]: the peers besides loopback that SCPI admits (VXI-11 too)
  double scpi_idle = 0;          // seconds after which a silent SCPI connection is closed (0 never)
  std::string vxi11;             // VXI-11 for VISA clients on [HOST:]PORT ("" none)
  std::string vxi11_portmapper;  // auto, rpcbind, own or none ("" auto)
};

// The token the server asks for: from `token_file`, else the QUORVIN_TOKEN environment variable, else a
// new one; "" with `no_token`. Fails on a token that is not fit, and on --no-token off loopback.
std::string ChooseToken(const ServeOptions& options, const std::string& host);

// Serves until SIGINT, SIGTERM, SIGHUP or SIGQUIT (on Windows: Ctrl-C, Ctrl-Break, the console closed, the
// user logging off, the system shutting down), then returns; the virtual instrument's state is saved after
// every acknowledged change, and once more by the session at the end.
void RunServer(const Session& session, const ServeOptions& options);

}  // namespace tool::serve
