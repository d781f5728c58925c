// The LAN services of `quorvin serve` beside the panel and the SCPI socket: VXI-11 with the portmapper that
// names it (--vxi11, --vxi11-portmapper), and the mDNS / DNS-SD announcements of every server that listens
// beyond loopback. RunServer checks their options before anything listens, starts them on the same
// io_context and workers once the panel and the socket listen, and ends them before those.
#pragma once

#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it in C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvin/scpi/instrument.h"
#include "tools/quorvin/serve/access.h"
#include "tools/quorvin/serve/portmapper.h"
#include "tools/quorvin/serve/publish.h"
#include "tools/quorvin/serve/scpi_server.h"
#include "tools/quorvin/serve/server.h"
#include "tools/quorvin/serve/vxi11_server.h"

namespace tool::serve {

struct Vxi11Setup {
  ListenAddress address;
  PortmapperChoice portmapper = PortmapperChoice::kAuto;
};

// The --vxi11 options, as --scpi's are checked: an address off loopback only with --scpi-allow's networks
// and never without a token; nullopt without --vxi11.
std::optional<Vxi11Setup> CheckVxi11(const ServeOptions& options, const std::vector<Network>& allowed);

class LanServices {
 public:
  LanServices(boost::asio::io_context& io, boost::asio::thread_pool& workers, scpi::Instrument& instrument,
              std::string token, std::vector<Network> allowed);
  ~LanServices();

  // Listens for VXI-11 and makes it findable; prints its line. Its links, commands and errors are counted in
  // `figures` (none: not counted).
  void StartVxi11(const Vxi11Setup& setup, const std::string& listen,
                  metrics::ProtocolFigures* figures = nullptr);
  // Announces the panel at `panel`, SCPI at `scpi` (port 0: none) and VXI-11 (when started and findable).
  void Announce(const ListenAddress& panel, int panel_port, const std::optional<ListenAddress>& scpi,
                int scpi_port);

 private:
  boost::asio::io_context& io_;
  boost::asio::thread_pool& workers_;
  scpi::Instrument& instrument_;
  std::string token_;
  std::vector<Network> allowed_;
  std::optional<Vxi11Server> vxi11_;
  std::optional<Portmapper> portmapper_;
  boost::asio::ip::address vxi11_address_;
  bool vxi11_findable_ = false;
  std::unique_ptr<Publisher> publisher_;
};

}  // namespace tool::serve
