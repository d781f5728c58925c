#include "tools/quorvin/serve/lan_services.h"

#include <boost/asio.hpp>

#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/layer/session.h"

namespace tool::serve {

namespace net = boost::asio;

namespace {

// The address a server listens on: a literal as it stands, a name as the system resolves it.
net::ip::address AddressOf(net::io_context& io, const std::string& host) {
  boost::system::error_code error;
  const net::ip::address literal = net::ip::make_address(host, error);
  if (!error) return literal;
  net::ip::tcp::resolver resolver(io);
  const auto found = resolver.resolve(host, "0", error);
  if (error || found.empty()) return net::ip::address_v4::loopback();  // it listens: the name was good then
  return found.begin()->endpoint().address();
}

}  // namespace

std::optional<Vxi11Setup> CheckVxi11(const ServeOptions& options, const std::vector<Network>& allowed) {
  if (options.vxi11.empty()) {
    if (!options.vxi11_portmapper.empty()) throw Failure("--vxi11-portmapper is for --vxi11 [HOST:]PORT", 2);
    return std::nullopt;
  }
  Vxi11Setup setup;
  const std::optional<ListenAddress> address = ParseScpiListen(options.vxi11);
  if (!address) throw Failure("--vxi11 takes [HOST:]PORT, e.g. 0, 127.0.0.1:0 or 0.0.0.0:0", 2);
  setup.address = *address;
  if (!options.vxi11_portmapper.empty()) {
    const auto choice = ParsePortmapperChoice(options.vxi11_portmapper);
    if (!choice) throw Failure("--vxi11-portmapper takes auto, rpcbind, own or none", 2);
    setup.portmapper = *choice;
  }
  if (!IsLoopback(address->host)) {
    if (allowed.empty())
      throw Failure(
          "--vxi11 " + options.vxi11 +
              " lets other machines in: name the networks they may come from with --scpi-allow CIDR",
          2);
    if (options.no_token)
      throw Failure("--no-token is for loopback addresses only: --vxi11 " + options.vxi11 + " is not one", 2);
  }
  return setup;
}

LanServices::LanServices(net::io_context& io, net::thread_pool& workers, scpi::Instrument& instrument,
                         std::string token, std::vector<Network> allowed)
    : io_(io),
      workers_(workers),
      instrument_(instrument),
      token_(std::move(token)),
      allowed_(std::move(allowed)) {}

LanServices::~LanServices() {
  publisher_.reset();
  portmapper_.reset();
  vxi11_.reset();
}

void LanServices::StartVxi11(const Vxi11Setup& setup, const std::string& listen,
                             metrics::ProtocolFigures* figures) {
  vxi11_.emplace(io_, workers_, instrument_, token_, allowed_);
  vxi11_->Count(figures);
  const Vxi11Server::Ports ports = vxi11_->Listen(setup.address, listen);
  vxi11_address_ = AddressOf(io_, setup.address.host);
  portmapper_.emplace(io_, allowed_);
  const Portmapper::Outcome outcome = portmapper_->Start(
      setup.portmapper, net::ip::tcp::endpoint(vxi11_address_, static_cast<unsigned short>(ports.core)),
      static_cast<uint16_t>(ports.abort));
  vxi11_findable_ = outcome.findable;
  Out("quorvin serve: VXI-11 for VISA clients at TCPIP::" + setup.address.host +
      "::INSTR (core channel on port " + std::to_string(ports.core) + ", abort channel on port " +
      std::to_string(ports.abort) + "; " + outcome.how + ")");
}

void LanServices::Announce(const ListenAddress& panel, int panel_port,
                           const std::optional<ListenAddress>& scpi, int scpi_port) {
  std::vector<Announcement> announcements;
  announcements.push_back({"_http._tcp", AddressOf(io_, panel.host), panel_port, {"path=/"}});
  if (scpi) announcements.push_back({"_scpi-raw._tcp", AddressOf(io_, scpi->host), scpi_port, {}});
  if (vxi11_ && vxi11_findable_)
    announcements.push_back({"_vxi-11._tcp", vxi11_address_, rpc::kPortmapperPort, {}});
  bool beyond_loopback = false;
  for (const Announcement& announcement : announcements)
    beyond_loopback |= !announcement.address.is_loopback();
  if (!beyond_loopback) return;  // no instrument call for nothing
  publisher_ = std::make_unique<Publisher>(instrument_.Identify(), std::move(announcements));
}

}  // namespace tool::serve
