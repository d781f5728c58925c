#include "tools/quorvin/cli/serve_command.h"

#include <CLI/CLI.hpp>

#include <memory>

#include "tools/quorvin/cli/commands.h"
#include "tools/quorvin/layer/text.h"
#include "tools/quorvin/serve/server.h"

namespace tool {

void AddServe(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand("serve", "A front panel in the browser: screen, meter and controls");
  command->footer(
      "Open the printed URL: it carries a one-time code, which the page exchanges for the panel's token\n"
      "and keeps in its tab (never in a cookie); another panel's URL comes from an open panel (Another\n"
      "panel) or, on Linux, from kill -USR1 PID. Every request but the page's own files needs the token, on\n"
      "loopback too; scripts send it as Authorization: Bearer T. The token is made anew at every start, or\n"
      "read from --token-file FILE (mode 600, as ssh wants a key) or the QUORVIN_TOKEN environment variable\n"
      "(never from the command line, which every account can read). --no-token, on a loopback address\n"
      "only, lets every account on this machine drive the instrument. localhost is 127.0.0.1 and [::1].\n"
      "Port 0 picks a free port. Ctrl-C stops the server. With --scpi or --vxi11, a SCPI connection or\n"
      "VXI-11 link may only *IDN? until it sends the same token: SYSTem:TOKen \"T\". Servers off loopback\n"
      "are announced by mDNS (Linux, through a running Avahi daemon).");
  auto options = std::make_shared<serve::ServeOptions>();
  auto refused = std::make_shared<std::string>();
  command->add_option("--listen", options->listen, "HOST:PORT to listen on (default 127.0.0.1:8080)")
      ->type_name("HOST:PORT");
  command
      ->add_option("--token-file", options->token_file,
                   "Read the token from the first line of FILE, which only you may read or write (chmod 600)")
      ->type_name("FILE");
  command->add_flag("--no-token", options->no_token,
                    "Ask for no token (loopback only: every local account can drive the instrument)");
  auto meter_interval = std::make_shared<std::string>();
  auto* interval_option =
      command
          ->add_option("--meter-interval", *meter_interval,
                       "Seconds between the meter's readings while a panel or a scraper watches, " +
                           Number(serve::kLeastMeterInterval) + " to " + Number(serve::kMostMeterInterval) +
                           " (default " + Number(serve::kDefaultMeterInterval) + ")")
          ->type_name("SECONDS");
  command
      ->add_option(
          "--scpi", options->scpi,
          "Also serve SCPI for VISA clients (TCPIP::HOST::PORT::SOCKET) on [HOST:]PORT, loopback when "
          "HOST is left out (5025 by convention)")
      ->type_name("[HOST:]PORT");
  command
      ->add_option(
          "--scpi-allow", options->scpi_allow,
          "Networks besides loopback whose peers may connect to SCPI and VXI-11 (a non-loopback --scpi "
          "or --vxi11 HOST needs it)")
      ->type_name("CIDR[,CIDR...]");
  command
      ->add_option(
          "--vxi11", options->vxi11,
          "Also serve VXI-11 for VISA clients (TCPIP::HOST::INSTR), its core channel on [HOST:]PORT, "
          "loopback when HOST is left out (0 picks a free port: clients ask the portmapper)")
      ->type_name("[HOST:]PORT");
  command
      ->add_option(
          "--vxi11-portmapper", options->vxi11_portmapper,
          "How clients find VXI-11: auto (the system's rpcbind, else this server on port 111 where it "
          "may bind it), rpcbind, own or none (default auto)")
      ->type_name("MODE");
  auto scpi_idle = std::make_shared<std::string>();
  auto* idle_option =
      command
          ->add_option("--scpi-idle", *scpi_idle,
                       "Close a SCPI connection silent for SECONDS, up to " + Number(serve::kMostScpiIdle) +
                           " (default 0: never; TCP keep-alive finds a peer that went away)")
          ->type_name("SECONDS");
  // Refused: a token on the command line is readable by every account (ps, /proc/PID/cmdline).
  command->add_option("--token", *refused)->group("")->type_name("T");
  command->callback([&program, options, refused, meter_interval, interval_option, scpi_idle, idle_option] {
    if (!refused->empty() && *refused != "auto")
      throw Failure(
          "--token T would show the token to every account on this machine (the command line is public): put "
          "it in a file for --token-file FILE or in the QUORVIN_TOKEN environment variable; without either "
          "serve makes one",
          2);
    if (interval_option->count() > 0)
      options->meter_interval = ParseSeconds(*meter_interval, "--meter-interval", serve::kLeastMeterInterval,
                                             serve::kMostMeterInterval);
    if (idle_option->count() > 0)
      options->scpi_idle = ParseSeconds(*scpi_idle, "--scpi-idle", 0, serve::kMostScpiIdle);
    program.action = [options](const Session& session) { serve::RunServer(session, *options); };
  });
}

}  // namespace tool
