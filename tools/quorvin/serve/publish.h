// Discovery: the servers of `quorvin serve` announced on the local network by mDNS / DNS-SD, through
// Avahi's client library (Linux), as LXI instruments announce theirs:
//   _http._tcp       the panel (--listen), TXT path=/
//   _scpi-raw._tcp   SCPI on the socket (--scpi)
//   _vxi-11._tcp     VXI-11 (--vxi11), at port 111, where clients ask the portmapper for the core channel;
//                    only while a portmapper there names it
// each with TXT records txtvers=1, Manufacturer, Model, SerialNumber and FirmwareVersion, under the name
// "Quorvin MODEL SERIAL". A server on a loopback address is not announced (nobody else could reach it); one
// on a single address is announced on that address's interface only. Without a running Avahi daemon, on
// Windows, and in a build without Avahi, the server says once that it publishes nothing and goes on; a name
// taken on the network is replaced by Avahi's alternative ("... #2").
#pragma once

#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tools/quorvin/scpi/instrument.h"

namespace tool::serve {

struct Announcement {
  std::string type;                  // "_scpi-raw._tcp"
  boost::asio::ip::address address;  // where the server listens
  int port = 0;
  std::vector<std::string> extra_txt;  // besides the instrument's ("path=/")
};

// The TXT records of the instrument `identity`.
std::vector<std::string> InstrumentTxt(const scpi::Identity& identity);

class Publisher {
 public:
  // Publishes each of `announcements` whose address is beyond loopback; says once on stderr (with the
  // reason) when none can be.
  Publisher(const scpi::Identity& identity, std::vector<Announcement> announcements);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tool::serve
